// A request as handlers see it: no socket or parser types, a body pulled as a stream.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "httpserver/headers.h"

namespace httpserver {

class Request {
 public:
  Request();
  ~Request();
  Request(Request&&) noexcept;
  Request& operator=(Request&&) noexcept;

  // A request as a test calls a handler with: target parsed as the server would,
  // Host "example.com", peer "192.0.2.1:1234", the body given (Content-Length set).
  // Fails when the target is not an origin-form or absolute URL.
  static base::Result<Request> Make(std::string_view method, std::string_view target,
                                    std::string body = "");

  std::string method;     // "GET"
  std::string target;     // as sent: "/v1/gallery/list?d=a%20b"
  std::string raw_path;   // the path still escaped: "/v1/gallery/list"
  std::string path;       // the path with escapes decoded
  std::string raw_query;  // "d=a%20b", without "?"
  std::string host;       // the Host header (or the authority of an absolute target)
  int version = 11;       // 10 for HTTP/1.0, 11 for HTTP/1.1
  Headers header;
  // Body length from Content-Length; -1 when unknown (chunked).
  int64_t content_length = 0;
  // "192.168.1.20:51234", "[fe80::1%eth0]:4000"; an IPv4-mapped peer shows as IPv4.
  std::string remote_addr;
  bool tls = false;
  // Ends when the handler returns, when the connection fails or the peer hangs up,
  // and when the server closes the connection at the end of a stop.
  base::Context ctx;

  // The body as it arrives from the connection (chunked bodies decoded). Reading past
  // a broken connection fails; the end of the body reads as 0. A client that waits for
  // "100 Continue" is told to send when the first read starts.
  base::Reader& body() { return *body_; }
  void set_body(std::unique_ptr<base::Reader> body);

  // The value of a "{name}" segment of the matched route pattern, "" when none.
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string name, std::string value);

  // The first value of a query parameter, "" when absent ("+" reads as a space).
  std::string QueryValue(std::string_view key) const;
  bool HasQuery(std::string_view key) const;
  // Every parameter in order; pairs with bad escapes or ";" are left out.
  const std::vector<std::pair<std::string, std::string>>& Query() const;

  // Sets target, raw_path, path and raw_query from a request target; fails when it is
  // neither origin form ("/a?b") nor an absolute URL ("http://h/a?b"), or for "*".
  base::Result<void> SetTarget(std::string_view target);

 private:
  std::unique_ptr<base::Reader> body_;
  std::vector<std::pair<std::string, std::string>> path_values_;
  mutable bool query_parsed_ = false;
  mutable std::vector<std::pair<std::string, std::string>> query_;
};

}  // namespace httpserver
