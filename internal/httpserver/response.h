// The response side of a handler, the handler type, and the plain replies every server
// writes (errors, not found, redirects).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "httpserver/headers.h"
#include "httpserver/request.h"

namespace httpserver {

// Writes one response. Headers may change until the status is written; the status is
// written by WriteHeader or by the first Write (200). Without a "Content-Length" header
// a short body gets one computed at the end and a longer one is sent chunked; with one,
// writing more than it says fails. HEAD responses and 1xx/204/304 carry no body bytes.
class ResponseWriter : public base::Writer {
 public:
  ~ResponseWriter() override = default;
  virtual Headers& header() = 0;
  // Sets the status once; later calls are ignored.
  virtual void WriteHeader(int status) = 0;
  // The status written so far, 0 before any.
  virtual int status() const = 0;
};

// A handler answers one request. It runs on the connection's own thread and may block;
// it returns once its work is done or its request's context has ended.
using Handler = std::function<void(ResponseWriter&, Request&)>;

// The reason phrase of a status code ("Not Found"), "" for an unknown code.
std::string_view StatusText(int code);

// Go's http.Error: a plain-text reply of `text` and a line feed, with "Content-Type"
// "text/plain; charset=utf-8" and "X-Content-Type-Options" "nosniff".
void Error(ResponseWriter& w, std::string_view text, int code);
// Go's html.EscapeString: &, ', <, > and " as character references.
std::string HTMLEscape(std::string_view s);
// 404 "404 page not found".
void NotFound(ResponseWriter& w);
// Sends the client to url with code (a 3xx); a relative url is resolved against the
// request's path. GET and HEAD replies carry a short HTML link, as browsers expect.
void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int code);

// Errors of writes that the response cannot carry.
const base::Error&
ErrBodyNotAllowed();  // "http: request method or response status code does not allow body"
const base::Error& ErrContentLength();  // "http: wrote more than the declared Content-Length"

// Records a response in memory, for calling handlers directly in tests.
class ResponseRecorder final : public ResponseWriter {
 public:
  Headers& header() override { return header_; }
  void WriteHeader(int status) override;
  int status() const override { return status_; }
  base::Result<void> Write(std::string_view data) override;

  // The status to check: 200 when the handler wrote nothing.
  int code() const { return status_ == 0 ? 200 : status_; }
  const std::string& body() const { return body_; }
  const Headers& headers() const { return header_; }

 private:
  Headers header_;
  int status_ = 0;
  std::string body_;
};

}  // namespace httpserver
