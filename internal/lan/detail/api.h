// What every phone API handler shares: the request's language, JSON replies and error
// bodies, strict JSON request records, the caller's host and the upload body reader.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "base/json.h"
#include "httpserver/request.h"
#include "httpserver/response.h"
#include "i18n/i18n.h"
#include "ingest/store.h"

namespace lan::detail {

// The response writer of one request with the language its error messages use.
class LangWriter final : public httpserver::ResponseWriter {
 public:
  LangWriter(httpserver::ResponseWriter& w, i18n::Lang lang) : w_(w), lang_(std::move(lang)) {}
  httpserver::Headers& header() override { return w_.header(); }
  void WriteHeader(int status) override { w_.WriteHeader(status); }
  int status() const override { return w_.status(); }
  base::Result<void> Write(std::string_view data) override { return w_.Write(data); }

  const i18n::Lang& lang() const { return lang_; }
  httpserver::ResponseWriter& Unwrap() { return w_; }

 private:
  httpserver::ResponseWriter& w_;
  i18n::Lang lang_;
};

// "erreur interne de l'agent": all a phone learns of a failure whose cause stays in
// the log.
const base::Error& errInternal();

// The language w carries; English when it carries none.
std::string_view LangOf(const httpserver::ResponseWriter& w);

// Writes v as one JSON text and a line feed, as application/json never cached.
void writeJSON(httpserver::ResponseWriter& w, int status, const base::Json& v);
// Writes an error body: the error's text in the writer's language, "offset" only
// when given.
void writeError(httpserver::ResponseWriter& w, int status, std::string_view code,
                const base::Error& err, std::optional<int64_t> offset = std::nullopt);

// Reads the fields of a request record; a value of the wrong type fails.
using RecordDecoder = std::function<base::Result<void>(const base::JsonFields&)>;
// Reads a JSON body of at most 64 KiB holding one object whose keys are all among
// `keys` (null reads as an empty object) and hands it to decode. False when it has
// already answered 400 invalid_request "JSON invalide : %w".
bool readJSON(httpserver::ResponseWriter& w, httpserver::Request& r,
              std::initializer_list<std::string_view> keys, const RecordDecoder& decode);

// The host part of "host:port" or "[v6]:port"; "" when it cannot be split.
std::string hostOf(std::string_view addr);

// An upload body that remembers its first read failure, which tells a connection that
// broke apart from a store that failed.
class bodyReader final : public base::Reader {
 public:
  explicit bodyReader(base::Reader& r) : r_(r) {}
  base::Result<size_t> Read(std::span<char> buf) override;
  const base::Error& err() const { return err_; }

 private:
  base::Reader& r_;
  base::Error err_;
};

// The answer of the announce, upload and status routes for a store status.
base::Json itemStatusJSON(const ingest::Status& s);

// "Upload-Offset": a base-10 signed 64-bit integer, not negative.
std::optional<int64_t> parseOffset(std::string_view text);

}  // namespace lan::detail
