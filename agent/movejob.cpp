// The folder-move record: its JSON form and its file in the state folder.
#include "agent/movejob.h"

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "i18n/i18n.h"

namespace agent {

namespace {

// Records are a few hundred bytes plus one line per renamed file.
constexpr size_t kMaxRecord = 64 << 20;

base::Result<void> notObject(std::string_view what, const base::Json& j) {
  return base::Fail(base::Errorf("json: cannot unmarshal %s into %s", std::string(j.type_name()),
                                 std::string(what)));
}

base::Result<moveRebase> parseRebase(const base::Json& j) {
  if (!j.is_object()) {
    QB_RETURN_IF_ERROR(notObject("a move's rebase", j));
  }
  base::JsonFields f(j);
  moveRebase r;
  QB_RETURN_IF_ERROR(f.Str("table", r.Table));
  QB_RETURN_IF_ERROR(f.Str("column", r.Column));
  QB_RETURN_IF_ERROR(f.Str("item_id", r.ItemID));
  QB_RETURN_IF_ERROR(f.Str("before", r.Before));
  QB_RETURN_IF_ERROR(f.Str("after", r.After));
  QB_RETURN_IF_ERROR(f.Bool("done", r.Done));
  return r;
}

}  // namespace

std::string moveJobPath(const platform::Paths& p, std::string_view profileID) {
  return base::JoinPath(p.state, "deplacement-" + std::string(profileID) + ".json");
}

base::Json moveJobJSON(const moveJob& job) {
  base::Json j = base::Json::object();
  j["profile"] = job.Profile;
  j["from"] = job.From;
  j["to"] = job.To;
  j["delete_old"] = job.DeleteOld;
  j["state"] = job.State;
  j["files"] = job.Files;
  j["done"] = job.Done;
  j["bytes"] = job.Bytes;
  j["done_bytes"] = job.DoneBytes;
  if (!job.Err.empty()) j["error"] = job.Err;
  if (!job.Renamed.empty()) {
    base::Json r = base::Json::object();
    for (const auto& [from, to] : job.Renamed)
      r[from] = to;
    j["renamed"] = std::move(r);
  }
  j["started"] = job.Started.FormatRFC3339Nano();
  if (!job.Finished.IsZero()) j["finished"] = job.Finished.FormatRFC3339Nano();
  if (job.Rebase) {
    const moveRebase& rb = *job.Rebase;
    j["rebase"] = {{"table", rb.Table},   {"column", rb.Column}, {"item_id", rb.ItemID},
                   {"before", rb.Before}, {"after", rb.After},   {"done", rb.Done}};
  }
  return j;
}

base::Result<moveJob> parseMoveJob(const base::Json& j) {
  if (!j.is_object()) {
    QB_RETURN_IF_ERROR(notObject("a move record", j));
  }
  base::JsonFields f(j);
  moveJob job;
  QB_RETURN_IF_ERROR(f.Str("profile", job.Profile));
  QB_RETURN_IF_ERROR(f.Str("from", job.From));
  QB_RETURN_IF_ERROR(f.Str("to", job.To));
  QB_RETURN_IF_ERROR(f.Bool("delete_old", job.DeleteOld));
  QB_RETURN_IF_ERROR(f.Str("state", job.State));
  QB_RETURN_IF_ERROR(f.Int("files", job.Files));
  QB_RETURN_IF_ERROR(f.Int("done", job.Done));
  QB_RETURN_IF_ERROR(f.Int("bytes", job.Bytes));
  QB_RETURN_IF_ERROR(f.Int("done_bytes", job.DoneBytes));
  QB_RETURN_IF_ERROR(f.Str("error", job.Err));
  if (const base::Json* r = f.Get("renamed")) {
    if (!r->is_object()) {
      QB_RETURN_IF_ERROR(notObject("a map of renamed files", *r));
    }
    for (const auto& [from, to] : r->items()) {
      if (!to.is_string()) {
        return base::Fail(base::Errorf("json: renamed %q is not a text", from));
      }
      job.Renamed[from] = to.get<std::string>();
    }
  }
  QB_RETURN_IF_ERROR(f.Time("started", job.Started));
  QB_RETURN_IF_ERROR(f.Time("finished", job.Finished));
  if (const base::Json* rb = f.Get("rebase")) {
    QB_ASSIGN_OR_RETURN(moveRebase r, parseRebase(*rb));
    job.Rebase = std::move(r);
  }
  return job;
}

base::Result<moveJob> loadMoveJob(const platform::Paths& p, std::string_view profileID) {
  QB_ASSIGN_OR_RETURN(std::string text, base::ReadFile(moveJobPath(p, profileID), kMaxRecord));
  QB_ASSIGN_OR_RETURN(base::Json j, base::ParseJSON(text));
  return parseMoveJob(j);
}

base::Result<void> saveMoveJob(const platform::Paths& p, const moveJob& job) {
  return base::WriteFileAtomic(moveJobPath(p, job.Profile), base::DumpJSON(moveJobJSON(job), 2),
                               {.mode = 0600, .sync = true});
}

}  // namespace agent
