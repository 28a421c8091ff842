// The operations swept: receiving and filing one item (and its variants: a duplicate,
// a photo sent again after its file was deleted, a name already taken), the trash
// (trash, restore, purge), verified file moves, and the saves of "agent.json" and
// "relay-links.json". Each restarts the way the agent does and checks what a user
// relies on: a photo reported stored is on the disk with its content, nothing is left
// behind that no record knows, staged bytes are never lost, an I/O error is a failure
// that goes away with the error, and a settings file is always whole.
#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>

#include "age/age.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/format.h"
#include "base/io.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/time.h"
#include "config/config.h"
#include "crashtest/sweep.h"
#include "crypto/keys.h"
#include "ingest/destination.h"
#include "ingest/library.h"
#include "ingest/moves.h"
#include "ingest/names.h"
#include "ingest/store.h"
#include "ingest/trash.h"
#include "protocol/envelope.h"
#include "protocol/ids.h"
#include "relay/links.h"

namespace crashtest {
namespace {

using Violations = std::vector<std::string>;

std::string Read(const Work& w, const std::string& name) {
  auto d = base::ReadFile(base::JoinPath(w.data, name));
  return d ? *d : std::string();
}
void Write(const Work& w, const std::string& name, std::string_view data) {
  (void)base::WriteFile(base::JoinPath(w.data, name), data, 0600);
}
void Append(const Work& w, const std::string& name, std::string_view line) {
  Write(w, name, Read(w, name) + std::string(line) + "\n");
}

std::vector<std::string> Lines(std::string_view s) {
  std::vector<std::string> out;
  for (auto& l : base::Split(s, "\n"))
    if (!l.empty()) out.push_back(l);
  return out;
}

// ---- the profile: keys, destination, store ----

void SetupProfile(const Work& w) {
  auto keys = crypto::GenerateAgentKeys();
  if (!keys) std::abort();
  Write(w, "identity", (*keys)->AgeIdentityText());
  Write(w, "recipient", (*keys)->Recipient());
  Write(w, "agent_id", (*keys)->AgentID());
  if (!ingest::InitDestination(w.dest, (*keys)->AgentID(), false)) std::abort();
}

ingest::Config StoreConfig(const Work& w) {
  ingest::Config cfg;
  cfg.DBPath = base::JoinPath(w.state, "agent.db");
  auto dest = std::make_shared<ingest::Destination>();
  dest->Root = w.dest;
  dest->AgentID = Read(w, "agent_id");
  cfg.Dest = dest;
  auto id = age::X25519Identity::Parse(Read(w, "identity"));
  if (id) cfg.Identities = {std::make_shared<age::X25519Identity>(std::move(*id))};
  cfg.FreeSpace = [](std::string_view) -> base::Result<uint64_t> { return uint64_t{1} << 40; };
  return cfg;
}

std::unique_ptr<ingest::Store> OpenStore(const Work& w, std::string* err = nullptr) {
  auto s = ingest::Open(StoreConfig(w));
  if (!s) {
    if (err) *err = s.error().text();
    return nullptr;
  }
  return std::move(*s);
}

// ---- items ----

struct Item {
  std::string id, enc, sha, folder;
};

std::string Content(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>(i * 31 + (i >> 9) + seed * 101);
  return s;
}

// A phone's item: content sealed for the agent, taken on 17 May 2024.
Item Seal(const Work& w, std::string_view content, std::string name, bool resend,
          std::string folder) {
  protocol::Header h;
  h.item_id = protocol::NewUUID();
  h.name = std::move(name);
  h.size = static_cast<int64_t>(content.size());
  h.sha256 = base::Sha256Hex(content);
  h.mime = "image/jpeg";
  h.taken_at = *base::Time::ParseRFC3339("2024-05-17T10:30:00+02:00");
  h.resend = resend;
  auto r = age::X25519Recipient::Parse(Read(w, "recipient"));
  if (!r) std::abort();
  base::StringWriter out;
  const age::Recipient* rs[] = {&*r};
  auto enc = age::Encrypt(out, rs);
  if (!enc || !(*enc)->Write(protocol::EncodeEnvelopeHeader(h)) || !(*enc)->Write(content) ||
      !(*enc)->Close()) {
    std::abort();
  }
  return {h.item_id, out.str(), h.sha256, std::move(folder)};
}

void SaveItem(const Work& w, const Item& it) {
  Write(w, "item.id", it.id);
  Write(w, "item.enc", it.enc);
  Write(w, "item.sha", it.sha);
  Write(w, "item.folder", it.folder);
}
Item LoadItem(const Work& w) {
  return {Read(w, "item.id"), Read(w, "item.enc"), Read(w, "item.sha"), Read(w, "item.folder")};
}

base::Error StageAndFile(ingest::Store& s, const Item& it, std::string* path = nullptr) {
  auto st = s.BeginFrom(it.id, static_cast<int64_t>(it.enc.size()), base::Sha256Hex(it.enc),
                        ingest::kSourceLAN, {"device-1", it.folder});
  if (!st) return st.error();
  // Two pieces, as an upload resumed once.
  const size_t half = it.enc.size() / 2;
  base::StringReader first(it.enc.substr(0, half));
  if (auto a = s.Append(it.id, 0, first); a.Err) return a.Err;
  base::StringReader second(it.enc.substr(half));
  if (auto a = s.Append(it.id, static_cast<int64_t>(half), second); a.Err) return a.Err;
  auto r = s.Process(it.id);
  if (r.Err) return r.Err;
  if (path) *path = r.Status.Path;
  return nullptr;
}

// Files an item in the test process (setup, no faults).
std::string FileNow(const Work& w, const Item& it) {
  auto s = OpenStore(w);
  std::string path;
  if (!s || StageAndFile(*s, it, &path)) std::abort();
  (void)s->Close();
  return path;
}

// ---- checks ----

struct StoredRow {
  std::string id, path, sha;
  int64_t size = 0;
};

std::vector<StoredRow> StoredRows(const ingest::Store& s) {
  std::vector<StoredRow> out;
  auto rows =
      s.db().Query("SELECT item_id, path, plain_sha256, plain_size FROM items WHERE state = ?",
                   ingest::kStateStored);
  if (!rows) return out;
  for (;;) {
    auto more = rows->Next();
    if (!more || !*more) break;
    StoredRow r;
    if (!rows->Scan(r.id, r.path, r.sha, r.size)) break;
    out.push_back(std::move(r));
  }
  return out;
}

std::set<std::string> TrashPaths(const ingest::Store& s, std::set<std::string>* ids = nullptr) {
  std::set<std::string> out;
  auto rows = s.db().Query("SELECT item_id, trash_path FROM trash");
  if (!rows) return out;
  for (;;) {
    auto more = rows->Next();
    if (!more || !*more) break;
    std::string id, p;
    if (!rows->Scan(id, p)) break;
    if (ids) ids->insert(id);
    if (!p.empty()) out.insert(p);
  }
  return out;
}

// A file's content holds the given hash and size ("" when it does; else why not).
std::string Holds(const std::string& file, const std::string& sha, int64_t size) {
  auto st = base::Lstat(file);
  if (!st) return "missing";
  if (!S_ISREG(st->st_mode)) return "not a regular file";
  if (st->st_size != size) return base::Sprintf("size %d, not %d", st->st_size, size);
  auto data = base::ReadFile(file);
  if (!data) return data.error().text();
  if (base::Sha256Hex(*data) != sha) return "other content";
  return "";
}

// Every file under root, relative to it.
void Walk(const std::string& root, const std::string& rel, std::vector<std::string>& out) {
  auto entries = base::ReadDir(rel.empty() ? root : base::JoinPath(root, rel));
  if (!entries) return;
  for (const auto& e : *entries) {
    std::string r = rel.empty() ? e.name : rel + "/" + e.name;
    if (e.is_dir()) {
      Walk(root, r, out);
    } else {
      out.push_back(r);
    }
  }
}

bool IsTemporary(std::string_view name) {
  return (name.starts_with(".") && name.ends_with(".part") &&
          !name.ends_with(ingest::kStagingSuffix)) ||
         name.ends_with(ingest::kCopySuffix) || name.find(".tmp-") != std::string_view::npos;
}

// Invariants 1 and 2 over the whole profile: every stored item (but those in the
// trash, or deliberately gone) has its file; every file of the photos folder is known
// (a stored item's, a trashed one's, or the user's own); no temporary file remains.
void CheckProfile(const Work& w, const ingest::Store& s, Violations& v,
                  const std::set<std::string>& gone = {}) {
  std::set<std::string> trashed;
  std::set<std::string> known = TrashPaths(s, &trashed);
  for (const auto& r : StoredRows(s)) {
    known.insert(r.path);
    if (trashed.contains(r.id) || gone.contains(r.id)) continue;
    std::string why = Holds(base::JoinPath(w.dest, r.path), r.sha, r.size);
    if (!why.empty()) v.push_back("stored item " + r.id + " at " + r.path + ": " + why);
  }
  for (const auto& u : Lines(Read(w, "user_files")))
    known.insert(u);
  std::vector<std::string> files;
  Walk(w.dest, "", files);
  const std::string photos = *base::RelPath(w.dest, ingest::PhotosRoot(w.dest));
  for (const auto& f : files) {
    std::string name = base::BaseName(f);
    if (IsTemporary(name)) v.push_back("temporary file left: " + f);
    bool in_photos = photos == "." ? !f.starts_with(".") : f.starts_with(photos + "/");
    if (in_photos && !IsTemporary(name) && !known.contains(f)) {
      v.push_back("file that no record knows: " + f);
    }
  }
}

// Staging files of items that are no longer receiving.
void CheckStaging(const Work& w, const ingest::Store& s, Violations& v) {
  std::vector<std::string> files;
  Walk(s.config().Dest->stagingDir(), "", files);
  for (const auto& f : files) {
    std::string id = f.substr(0, f.size() - std::min(f.size(), ingest::kStagingSuffix.size()));
    auto st = s.Status(id);
    if (!st || st->State != ingest::kStateReceiving) {
      v.push_back("staging file of an item that is not receiving: " + f);
    }
  }
  (void)w;
}

// A record that relies on a new name (an item stored, a photo trashed) must come after
// that name reached the disk: a commit made while one was not flushed counts when the
// run left such a record.
void CheckDurable(const RunOutcome& o, bool recorded, Violations& v) {
  if (!recorded) return;
  for (const auto& d : o.durability)
    v.push_back(d);
}

// An I/O failure must not count against the item.
void CheckNotCounted(const ingest::Store& s, const std::string& id, Violations& v) {
  auto st = s.Status(id);
  if (!st) return;
  if (st->Attempts != 0 || st->State == ingest::kStateError) {
    v.push_back(base::Sprintf("an I/O failure counted as a failed verification: %s, %d attempts",
                              st->State, st->Attempts));
  }
}

// The phone announces the item again and sends the rest; the worker's scan files it.
void Resume(ingest::Store& s, const Item& it, Violations& v) {
  auto st = s.BeginFrom(it.id, static_cast<int64_t>(it.enc.size()), base::Sha256Hex(it.enc),
                        ingest::kSourceLAN, {"device-1", it.folder});
  if (!st) {
    v.push_back("the announcement is refused after the restart: " + st.error().text());
    return;
  }
  if (st->State == ingest::kStateReceiving) {
    auto on_disk = base::ReadFile(s.config().Dest->stagingPath(it.id));
    int64_t staged = on_disk ? static_cast<int64_t>(on_disk->size()) : 0;
    if (st->Offset > staged) {
      v.push_back(base::Sprintf("offset %d reported with %d bytes on disk", st->Offset, staged));
    }
    if (on_disk && it.enc.compare(0, on_disk->size(), *on_disk) != 0) {
      v.push_back("the staged bytes differ from what was sent");
    }
    base::StringReader rest(it.enc.substr(std::min<size_t>(st->Offset, it.enc.size())));
    if (auto a = s.Append(it.id, st->Offset, rest); a.Err) {
      v.push_back("the resumed upload fails: " + a.Err.text());
      return;
    }
  }
  auto pending = s.Pending();
  if (!pending) {
    v.push_back("the worker's scan fails: " + pending.error().text());
    return;
  }
  for (const auto& id : *pending) {
    auto r = s.Process(id);
    if (r.Err) v.push_back("filing after the restart fails: " + r.Err.text());
  }
  auto end = s.Status(it.id);
  if (!end || end->State != ingest::kStateStored) {
    v.push_back("the item is not stored after the restart: " +
                (end ? std::string(end->State) : end.error().text()));
  }
}

// ---- receiving and filing ----

// What a variant prepares before the item, and what its filed item must look like.
struct FilingVariant {
  std::string name;
  bool in_test;
  std::function<Item(const Work&)> prepare;  // files what comes before; returns the item
  std::function<void(const Work&, const ingest::Status&, Violations&)> expect;
};

void SetupFiling(const Work& w, const FilingVariant& var) {
  SetupProfile(w);
  SaveItem(w, var.prepare(w));
}

int RunFiling(const Work& w) {
  std::string err;
  auto s = OpenStore(w, &err);
  if (!s) {
    std::printf("failed: open: %s\n", err.c_str());
    return 1;
  }
  std::string path;
  if (auto e = StageAndFile(*s, LoadItem(w), &path)) {
    std::printf("failed: %s\n", e.text().c_str());
    return 1;
  }
  std::printf("stored %s\n", path.c_str());
  (void)s->Close();
  return 0;
}

Violations CheckFiling(const Work& w, const RunOutcome& o, const FilingVariant& var) {
  Violations v;
  std::string err;
  auto s = OpenStore(w, &err);
  if (!s) return {"the store does not open again: " + err};
  const Item it = LoadItem(w);
  {
    auto st = s->Status(it.id);
    CheckDurable(o, st && st->State == ingest::kStateStored, v);
  }
  if (o.exit_code == 0) {
    // Reported stored: it must be, before any recovery.
    auto st = s->Status(it.id);
    if (!st || st->State != ingest::kStateStored) {
      v.push_back("reported stored but the record says otherwise");
    } else {
      Violations now;
      CheckProfile(w, *s, now);
      for (auto& n : now)
        v.push_back("reported stored, yet " + n);
    }
  } else if (o.fault != Fault::kKill && !o.reached) {
    v.push_back("failed without a fault: " + o.out);
  }
  CheckNotCounted(*s, it.id, v);
  Resume(*s, it, v);
  CheckNotCounted(*s, it.id, v);
  if (auto st = s->Status(it.id); st && st->State == ingest::kStateStored && var.expect) {
    var.expect(w, *st, v);
  }
  CheckProfile(w, *s, v);
  // A new store (the agent's next start) tidies what the crash left.
  (void)s->Close();
  s = OpenStore(w, &err);
  if (!s) return {"the store does not open a third time: " + err};
  CheckStaging(w, *s, v);
  (void)s->Close();
  return v;
}

const std::string kPhoto = Content(300 * 1024, 1);

std::vector<FilingVariant> FilingVariants() {
  return {
      {"file", true, [](const Work& w) { return Seal(w, kPhoto, "IMG_0001.JPG", false, "Pixel"); },
       nullptr},
      {"file-duplicate", false,
       [](const Work& w) {
         std::string earlier = FileNow(w, Seal(w, kPhoto, "IMG_0001.JPG", false, "Pixel"));
         Write(w, "earlier", earlier);
         return Seal(w, kPhoto, "IMG_0001.JPG", false, "Pixel");
       },
       [](const Work& w, const ingest::Status& st, Violations& v) {
         if (!st.Duplicate || st.Path != Read(w, "earlier"))
           v.push_back("the duplicate is filed as " + st.Path);
       }},
      {"file-resend", false,
       [](const Work& w) {
         // The earlier copy was filed from another folder, then deleted by the user:
         // the photo sent again goes back where it was.
         std::string earlier = FileNow(w, Seal(w, kPhoto, "IMG_0001.JPG", false, "Ancien"));
         Write(w, "earlier", earlier);
         (void)base::Remove(base::JoinPath(w.dest, earlier));
         return Seal(w, kPhoto, "IMG_0001.JPG", true, "Pixel");
       },
       [](const Work& w, const ingest::Status& st, Violations& v) {
         if (st.Path != Read(w, "earlier")) v.push_back("the photo sent again is at " + st.Path);
       }},
      {"file-collision", true,
       [](const Work& w) {
         FileNow(w, Seal(w, Content(200 * 1024, 2), "IMG_0001.JPG", false, "Pixel"));
         return Seal(w, kPhoto, "IMG_0001.JPG", false, "Pixel");
       },
       [](const Work&, const ingest::Status& st, Violations& v) {
         if (!st.Path.ends_with("/IMG_0001 (2).JPG") || st.Duplicate)
           v.push_back("the second photo of that name is filed as " + st.Path);
       }},
  };
}

// ---- the trash ----

// A photo filed and, for restore and purge, already in the trash.
void SetupTrash(const Work& w, bool trashed, bool taken_place) {
  SetupProfile(w);
  Item it = Seal(w, kPhoto, "IMG_0001.JPG", false, "Pixel");
  std::string path = FileNow(w, it);
  SaveItem(w, it);
  Write(w, "path", path);
  if (!trashed) return;
  auto s = OpenStore(w);
  ingest::Library lib(*s);
  if (auto r = lib.Trash("device-1", {it.id}); r.Err || r.Trashed != 1) std::abort();
  if (taken_place) {
    // The user put another file where the photo was.
    if (!base::WriteFile(base::JoinPath(w.dest, path), "le fichier de quelqu'un d'autre"))
      std::abort();
    Append(w, "user_files", path);
  }
  (void)s->Close();
}

int RunLibrary(const Work& w, const std::function<base::Error(ingest::Library&)>& f) {
  std::string err;
  auto s = OpenStore(w, &err);
  if (!s) {
    std::printf("failed: open: %s\n", err.c_str());
    return 1;
  }
  base::Error e;
  {
    ingest::Library lib(*s);
    e = f(lib);
  }
  (void)s->Close();
  if (e) {
    std::printf("failed: %s\n", e.text().c_str());
    return 1;
  }
  std::printf("done\n");
  return 0;
}

struct TrashState {
  bool row = false, pending = false;
  std::string trash_path;
};
TrashState TrashOf(const ingest::Store& s, const std::string& id) {
  TrashState t;
  auto rows = s.db().QueryRow("SELECT state, trash_path FROM trash WHERE item_id = ?", id);
  std::string state;
  if (rows && rows->Scan(state, t.trash_path)) {
    t.row = true;
    t.pending = state == ingest::kTrashStatePending;
  }
  return t;
}

// The photo is at one of the places its records give: its stored path, or the trash
// path of its trash row (a trashed photo's only place; between the two while a move
// into or out of the trash is under way).
void CheckPhotoKept(const Work& w, const ingest::Store& s, const Item& it, Violations& v) {
  auto st = s.Status(it.id);
  if (!st || st->State != ingest::kStateStored) {
    v.push_back("the item is no longer stored");
    return;
  }
  TrashState t = TrashOf(s, it.id);
  const int64_t size = static_cast<int64_t>(kPhoto.size());
  std::string in_trash = t.trash_path.empty()
                             ? "no trash path"
                             : Holds(base::JoinPath(w.dest, t.trash_path), it.sha, size);
  std::string in_place = Holds(base::JoinPath(w.dest, st->Path), it.sha, size);
  if (t.row && !t.pending) {
    if (!in_trash.empty() && !in_place.empty())
      v.push_back("trashed photo at " + t.trash_path + ": " + in_trash);
  } else if (!in_place.empty() && (!t.row || !in_trash.empty())) {
    v.push_back("photo at " + st->Path + ": " + in_place);
  }
}

Violations CheckTrash(const Work& w, const RunOutcome& o) {
  Violations v;
  std::string err;
  auto s = OpenStore(w, &err);
  if (!s) return {"the store does not open again: " + err};
  const Item it = LoadItem(w);
  {
    TrashState t = TrashOf(*s, it.id);
    CheckDurable(o, t.row && !t.pending, v);
  }
  if (o.exit_code == 0) {
    TrashState t = TrashOf(*s, it.id);
    if (!t.row || t.pending) v.push_back("reported done but the photo is not in the trash");
  } else if (o.fault != Fault::kKill && !o.reached) {
    v.push_back("failed without a fault: " + o.out);
  }
  CheckPhotoKept(w, *s, it, v);
  CheckProfile(w, *s, v);
  ingest::Library lib(*s);
  // The phone asks again; the worker's start purges what is past the retention.
  if (auto r = lib.Trash("device-1", {it.id}); r.Err)
    v.push_back("the phone's new request fails: " + r.Err.text());
  if (auto r = lib.Purge(ingest::kDefaultTrashRetention); r.Err)
    v.push_back("the purge fails: " + r.Err.text());
  CheckPhotoKept(w, *s, it, v);
  // The user confirms what is held, then restores everything.
  if (auto r = lib.ConfirmPending(true); r.Err) v.push_back("confirming fails: " + r.Err.text());
  if (TrashState t = TrashOf(*s, it.id); !t.row || t.pending)
    v.push_back("the photo is not in the trash once the user confirmed");
  CheckPhotoKept(w, *s, it, v);
  if (auto r = lib.Restore("all"); r.Err) v.push_back("restoring fails: " + r.Err.text());
  if (TrashOf(*s, it.id).row) v.push_back("the photo is still in the trash after its restore");
  CheckPhotoKept(w, *s, it, v);
  CheckProfile(w, *s, v);
  return v;
}

Violations CheckRestore(const Work& w, const RunOutcome& o) {
  Violations v;
  std::string err;
  auto s = OpenStore(w, &err);
  if (!s) return {"the store does not open again: " + err};
  const Item it = LoadItem(w);
  CheckDurable(o, !TrashOf(*s, it.id).row, v);
  if (o.exit_code == 0 && TrashOf(*s, it.id).row)
    v.push_back("reported restored but still trashed");
  if (o.exit_code != 0 && o.fault != Fault::kKill && !o.reached)
    v.push_back("failed without a fault: " + o.out);
  CheckPhotoKept(w, *s, it, v);
  CheckProfile(w, *s, v);
  ingest::Library lib(*s);
  // The user tries again.
  if (auto r = lib.Restore("all"); r.Err) v.push_back("restoring again fails: " + r.Err.text());
  if (TrashOf(*s, it.id).row) v.push_back("the photo is still in the trash");
  CheckPhotoKept(w, *s, it, v);
  CheckProfile(w, *s, v);
  return v;
}

Violations CheckPurge(const Work& w, const RunOutcome& o) {
  Violations v;
  std::string err;
  auto s = OpenStore(w, &err);
  if (!s) return {"the store does not open again: " + err};
  const Item it = LoadItem(w);
  if (o.exit_code == 0 && TrashOf(*s, it.id).row) v.push_back("reported purged but still listed");
  if (o.exit_code != 0 && o.fault != Fault::kKill && !o.reached)
    v.push_back("failed without a fault: " + o.out);
  CheckProfile(w, *s, v, {it.id});
  ingest::Library lib(*s);
  if (auto r = lib.Purge(base::Duration::zero()); r.Err)
    v.push_back("purging again fails: " + r.Err.text());
  if (TrashOf(*s, it.id).row) v.push_back("the photo is still in the trash after the purge");
  CheckProfile(w, *s, v, {it.id});
  if (base::Exists(base::JoinPath(ingest::PhotosRoot(w.dest), ingest::kTrashDirName)))
    v.push_back("the emptied trash folder is still there");
  return v;
}

// ---- verified moves ----
//
// The file moves of a folder move, as the job makes them (MoveFile of every photo,
// run again after an interruption). The job itself (its record, the rewrite of the
// stored paths with Rebase, the removal of the old tree) is one more operation beside
// these: set up a profile with photos, run the job from dest to dest2 in the child,
// and check with CheckProfile over the new destination after running it again.

// Two photos filed, moved to another photos folder; one target name is taken there by
// another file. With keep, the sources stay (a copy to another disk).
void SetupMove(const Work& w) {
  SetupProfile(w);
  std::string a = FileNow(w, Seal(w, kPhoto, "IMG_0001.JPG", false, "Pixel"));
  std::string b = FileNow(w, Seal(w, Content(100 * 1024, 3), "IMG_0002.JPG", false, "Pixel"));
  const std::string from = ingest::PhotosRoot(w.dest);
  const std::string to = base::JoinPath(w.dest2, "QuillBrook");
  std::string list;
  for (const auto& p : {a, b}) {
    std::string rel = *base::RelPath(from, base::JoinPath(w.dest, p));
    auto data = base::ReadFile(base::JoinPath(w.dest, p));
    list += rel + "\t" + base::Sha256Hex(*data) + "\n";
  }
  Write(w, "moves", list);
  // The first photo's name is taken at the target by another file.
  std::string taken = base::JoinPath(to, *base::RelPath(from, base::JoinPath(w.dest, a)));
  (void)base::MkdirAll(base::DirName(taken), 0750);
  (void)base::WriteFile(taken, "une autre photo");
  Write(w, "taken", taken);
}

struct Move {
  std::string rel, sha;
};
std::vector<Move> Moves(const Work& w) {
  std::vector<Move> out;
  for (const auto& l : Lines(Read(w, "moves"))) {
    auto tab = l.find('\t');
    out.push_back({l.substr(0, tab), l.substr(tab + 1)});
  }
  return out;
}

// The job's part: move every file still at its source.
base::Error MoveAll(const Work& w, bool keep, bool say) {
  const std::string from = ingest::PhotosRoot(w.dest);
  const std::string to = base::JoinPath(w.dest2, "QuillBrook");
  for (const auto& m : Moves(w)) {
    std::string src = base::JoinPath(from, m.rel);
    if (!keep && !base::Exists(src)) continue;  // moved before the interruption
    auto r = ingest::MoveFile(src, base::JoinPath(to, m.rel), keep);
    if (r.Err) return r.Err;
    if (say) std::printf("%s -> %s\n", m.rel.c_str(), r.Path.c_str());
  }
  return nullptr;
}

int RunMove(const Work& w, bool keep) {
  if (auto e = MoveAll(w, keep, true)) {
    std::printf("failed: %s\n", e.text().c_str());
    return 1;
  }
  return 0;
}

Violations CheckMove(const Work& w, const RunOutcome& o, bool keep) {
  Violations v;
  if (o.exit_code != 0 && o.fault != Fault::kKill && !o.reached)
    v.push_back("failed without a fault: " + o.out);
  const std::string from = ingest::PhotosRoot(w.dest);
  const std::string to = base::JoinPath(w.dest2, "QuillBrook");
  auto check = [&](bool done) {
    // The other file at a target name is never replaced.
    auto other = base::ReadFile(Read(w, "taken"));
    if (!other || *other != "une autre photo")
      v.push_back("the file already at the target changed");
    std::vector<std::string> files;
    Walk(to, "", files);
    for (const auto& f : files)
      if (IsTemporary(base::BaseName(f)) && done) v.push_back("temporary copy left: " + f);
    if (done && files.size() != Moves(w).size() + 1)
      v.push_back(
          base::Sprintf("%d files at the target, not %d", files.size(), Moves(w).size() + 1));
    for (const auto& m : Moves(w)) {
      // Each photo is at its source or at the target (under its name or a free one).
      bool found = false;
      std::string src = base::JoinPath(from, m.rel);
      bool at_src = Holds(src, m.sha, base::Stat(src) ? base::Stat(src)->st_size : 0).empty();
      for (const auto& f : files) {
        std::string full = base::JoinPath(to, f);
        auto st = base::Stat(full);
        if (st && Holds(full, m.sha, st->st_size).empty()) found = true;
      }
      if (!found && !at_src) v.push_back("photo lost: " + m.rel);
      if (done && !found) v.push_back("photo not moved: " + m.rel);
      if (done && keep && !at_src) v.push_back("kept source gone: " + m.rel);
      if (done && !keep && base::Exists(src)) v.push_back("moved source still there: " + m.rel);
    }
  };
  check(false);
  // The job runs again.
  if (auto e = MoveAll(w, keep, false)) v.push_back("moving again fails: " + e.text());
  check(true);
  return v;
}

// ---- settings files ----

void SetupConfig(const Work& w) {
  auto c = config::LoadOrCreate(w.conf);
  if (!c) std::abort();
  if (!c->AddProfile("Première", "", "")) std::abort();
  if (!config::Save(w.conf, *c)) std::abort();
  Write(w, "old", *base::ReadFile(base::JoinPath(w.conf, "agent.json")));
}

int RunConfig(const Work& w) {
  auto c = config::Load(w.conf);
  if (!c) {
    std::printf("failed: %s\n", c.error().text().c_str());
    return 1;
  }
  if (!c->AddProfile("Deuxième", "", "")) return 1;
  Write(w, "new", config::Encode(*c));
  if (auto s = config::Save(w.conf, *c); !s) {
    std::printf("failed: %s\n", s.error().text().c_str());
    return 1;
  }
  std::printf("saved\n");
  return 0;
}

// The file holds the old or the new content; a reported save holds the new one.
void CheckWhole(const std::string& file, const std::string& old_bytes, const std::string& new_bytes,
                const RunOutcome& o, Violations& v) {
  auto now = base::ReadFile(file);
  std::string got = now ? *now : "(missing)";
  if (got != old_bytes && (new_bytes.empty() || got != new_bytes))
    v.push_back(base::BaseName(file) + " is neither the old nor the new content");
  if (o.exit_code == 0 && got != new_bytes)
    v.push_back("reported saved but the file is the old one");
  if (o.exit_code != 0 && o.fault != Fault::kKill && !o.reached)
    v.push_back("failed without a fault: " + o.out);
}

// The next change of a settings file comes later than the run: what a killed writer
// left is then well past the age at which a write removes it.
void AgeTemporaries(const std::string& dir) {
  std::vector<std::string> files;
  Walk(dir, "", files);
  const int64_t long_ago = (base::Time::Now().Unix() - 24 * 3600) * int64_t{1000000000};
  for (const auto& f : files)
    if (IsTemporary(base::BaseName(f)))
      (void)base::SetFileTimes(base::JoinPath(dir, f), long_ago, long_ago);
}

void CheckNoTemporaries(const std::string& dir, Violations& v) {
  std::vector<std::string> files;
  Walk(dir, "", files);
  for (const auto& f : files)
    if (IsTemporary(base::BaseName(f))) v.push_back("temporary file left: " + f);
}

Violations CheckConfig(const Work& w, const RunOutcome& o) {
  Violations v;
  CheckWhole(base::JoinPath(w.conf, "agent.json"), Read(w, "old"), Read(w, "new"), o, v);
  // The next change of the settings.
  auto c = config::Load(w.conf);
  if (!c) return {"agent.json does not load: " + c.error().text()};
  if (!c->AddProfile("Troisième", "", "")) v.push_back("no third profile");
  AgeTemporaries(w.conf);
  if (auto s = config::Save(w.conf, *c); !s)
    v.push_back("the next save fails: " + s.error().text());
  CheckNoTemporaries(w.conf, v);
  return v;
}

relay::Link LinkFor(int n) {
  relay::Link l;
  l.URL = "https://relay.example";
  l.AccountID = base::Sprintf("account-%d", n);
  l.Token = base::Sprintf("token-%d", n);
  l.DeviceID = protocol::NewUUID();
  l.LinkedAt = base::Time::Unix(1715900000 + n);
  return l;
}

std::string LinksPath(const Work& w) {
  return base::JoinPath(w.conf, "relay-links.json");
}

void SetupLinks(const Work& w) {
  relay::Links links(LinksPath(w));
  if (!links.Put(LinkFor(1))) std::abort();
  Write(w, "old", *base::ReadFile(LinksPath(w)));
}

int RunLinks(const Work& w) {
  relay::Links links(LinksPath(w));
  if (auto p = links.Put(LinkFor(2)); !p) {
    std::printf("failed: %s\n", p.error().text().c_str());
    return 1;
  }
  std::printf("saved\n");
  return 0;
}

Violations CheckLinks(const Work& w, const RunOutcome& o) {
  Violations v;
  auto now = base::ReadFile(LinksPath(w));
  // The new content is known once saved: the old one plus the second link.
  relay::Links links(LinksPath(w));
  auto list = links.List();
  if (!list) return {"relay-links.json does not load: " + list.error().text()};
  std::string got = now ? *now : "";
  bool has_second =
      std::ranges::any_of(*list, [](const relay::Link& l) { return l.AccountID == "account-2"; });
  if (got != Read(w, "old") && !(has_second && list->size() == 2))
    v.push_back("relay-links.json is neither the old nor the new content");
  if (o.exit_code == 0 && !has_second) v.push_back("reported saved but the link is missing");
  if (o.exit_code != 0 && o.fault != Fault::kKill && !o.reached)
    v.push_back("failed without a fault: " + o.out);
  if (auto p = links.Put(LinkFor(3)); !p) v.push_back("the next save fails: " + p.error().text());
  CheckNoTemporaries(w.conf, v);
  return v;
}

std::vector<Operation> Build() {
  std::vector<Operation> ops;
  for (const FilingVariant& var : FilingVariants()) {
    ops.push_back({var.name, [var](const Work& w) { SetupFiling(w, var); }, RunFiling,
                   [var](const Work& w, const RunOutcome& o) { return CheckFiling(w, o, var); },
                   var.in_test});
  }
  ops.push_back({"trash", [](const Work& w) { SetupTrash(w, false, false); },
                 [](const Work& w) {
                   return RunLibrary(w, [&](ingest::Library& lib) -> base::Error {
                     auto r = lib.Trash("device-1", {LoadItem(w).id});
                     if (r.Err) return r.Err;
                     if (r.Trashed != 1) return base::New("not trashed");
                     return nullptr;
                   });
                 },
                 CheckTrash});
  ops.push_back({"restore", [](const Work& w) { SetupTrash(w, true, true); },
                 [](const Work& w) {
                   return RunLibrary(w, [&](ingest::Library& lib) -> base::Error {
                     return lib.Restore(LoadItem(w).id).Err;
                   });
                 },
                 CheckRestore});
  ops.push_back({"purge", [](const Work& w) { SetupTrash(w, true, false); },
                 [](const Work& w) {
                   return RunLibrary(w, [](ingest::Library& lib) -> base::Error {
                     auto r = lib.Purge(base::Duration::zero());
                     if (r.Err) return r.Err;
                     // Nothing purged (the destination did not pass its check) is no
                     // success either.
                     if (r.Count != 1) return base::New("nothing purged");
                     return nullptr;
                   });
                 },
                 CheckPurge});
  for (bool keep : {false, true}) {
    ops.push_back({keep ? "copy" : "move", SetupMove,
                   [keep](const Work& w) { return RunMove(w, keep); },
                   [keep](const Work& w, const RunOutcome& o) { return CheckMove(w, o, keep); }});
  }
  ops.push_back({"config", SetupConfig, RunConfig, CheckConfig});
  ops.push_back({"links", SetupLinks, RunLinks, CheckLinks});
  return ops;
}

}  // namespace

const std::vector<Operation>& Operations() {
  static const std::vector<Operation> ops = Build();
  return ops;
}

}  // namespace crashtest
