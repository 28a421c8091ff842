// Shared pieces of the phone API handlers: replies, error bodies, request records.
#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "httpserver/json_body.h"
#include "lan/detail/api.h"

namespace lan::detail {

// Built once on first use and returned by reference, so every caller gets the same error object;
// its French text is localized only when writeError renders it.
const base::Error& errInternal() {
  static const base::Error e = i18n::New("erreur interne de l'agent");
  return e;
}

// Only the dynamic type of w itself is checked, so a LangWriter wrapped inside another writer is
// not seen and the reply falls back to English.
std::string_view LangOf(const httpserver::ResponseWriter& w) {
  if (auto* lw = dynamic_cast<const LangWriter*>(&w)) return lw->lang();
  return "en";
}

// Headers are set before WriteHeader because they go out with the status; the Write result is
// dropped because the status is already sent.
void writeJSON(httpserver::ResponseWriter& w, int status, const base::Json& v) {
  w.header().Set("Content-Type", "application/json");
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  (void)w.Write(base::DumpJSON(v) + "\n");
}

// For example, a failed readJSON gives status 400 and {"code":"invalid_request","message":"JSON
// invalide : ..."} with no offset key.
void writeError(httpserver::ResponseWriter& w, int status, std::string_view code,
                const base::Error& err, std::optional<int64_t> offset) {
  base::Json body = base::Json::object();
  body["code"] = std::string(code);
  body["message"] = i18n::Localize(LangOf(w), err);
  // Presence, not value, decides here: an offset of 0 is still written.
  if (offset) body["offset"] = *offset;
  writeJSON(w, status, body);
}

namespace {

// Checks the decoded value against the record's keys, as a strict decoder does.
base::Result<void> checkRecord(const base::Json& v, std::initializer_list<std::string_view> keys) {
  // A JSON null passes without key checks, and readJSON then decodes an empty object in its place;
  // only top-level keys are checked.
  if (v.is_null()) return {};
  if (!v.is_object()) {
    return base::Fail(base::Errorf("json: cannot unmarshal %s into an object", v.type_name()));
  }
  for (const auto& [k, _] : v.items()) {
    if (std::find(keys.begin(), keys.end(), std::string_view(k)) == keys.end()) {
      return base::Fail(base::Errorf("json: unknown field %q", k));
    }
  }
  return {};
}

}  // namespace

// Reads, checks keys and decodes in that order and keeps the first error; on false the 400 is
// already written, so the caller must not write again.
bool readJSON(httpserver::ResponseWriter& w, httpserver::Request& r,
              std::initializer_list<std::string_view> keys, const RecordDecoder& decode) {
  auto v = httpserver::ReadJSONBody(r);
  base::Error err = v ? base::Error() : v.error();
  if (!err) {
    const base::Json empty = base::Json::object();
    if (auto c = checkRecord(*v, keys); !c) {
      err = c.error();
    } else if (auto d = decode(base::JsonFields(v->is_null() ? empty : *v)); !d) {
      err = d.error();
    }
  }
  if (err) {
    writeError(w, 400, "invalid_request", i18n::Errorf("JSON invalide : %w", err));
    return false;
  }
  return true;
}

std::string hostOf(std::string_view addr) {
  if (addr.starts_with('[')) {
    size_t end = addr.find(']');
    if (end == std::string_view::npos || end + 1 >= addr.size() || addr[end + 1] != ':') return "";
    return std::string(addr.substr(1, end - 1));
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return "";
  std::string_view host = addr.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return "";  // IPv6 without brackets
  return std::string(host);
}

// The result passes through unchanged; only the first failure is kept, so later failures never
// replace the cause.
base::Result<size_t> bodyReader::Read(std::span<char> buf) {
  auto n = r_.Read(buf);
  if (!n && !err_) err_ = n.error();
  return n;
}

// Stored shows offset equal to size and no error; verifying or complete shows "verifying" with
// offset equal to size but keeps the last error; other states keep their own offset and error.
base::Json itemStatusJSON(const ingest::Status& s) {
  std::string status = s.State;
  int64_t offset = s.Offset;
  std::string error = s.LastError;
  if (s.State == ingest::kStateStored) {
    offset = s.Size;
    error.clear();
  } else if (s.State == ingest::kStateVerifying || s.Complete()) {
    // A complete item shows as being checked even before the worker starts on it.
    status = ingest::kStateVerifying;
    offset = s.Size;
  }
  base::Json j = base::Json::object();
  j["item_id"] = s.ItemID;
  j["status"] = status;
  j["offset"] = offset;
  j["size"] = s.Size;
  if (s.Attempts != 0) j["attempts"] = s.Attempts;
  if (!error.empty()) j["error"] = error;
  return j;
}

std::optional<int64_t> parseOffset(std::string_view text) {
  // A signed decimal, one optional sign; "-0" is 0, anything below is refused.
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  int64_t v = 0;
  // The second-sign check stops "+-5" or "--5" from reaching ParseInt64, which could otherwise
  // read the leftover sign itself.
  if (text.empty() || text[0] == '+' || text[0] == '-' || !base::ParseInt64(text, v)) {
    return std::nullopt;
  }
  // "42" and "+42" give 42 and "-0" gives 0, while "-5", "" and "+" give nothing.
  if (negative && v != 0) return std::nullopt;
  return v;
}

}  // namespace lan::detail
