// The one outgoing HTTP(S) client of the agent (relay service, update server): HTTP/1.1
// over libcurl with a pool of reusable connections, the proxy from the environment,
// separate time-outs for each phase, cancellation through a Context, and response
// bodies read as a stream. Redirects are never followed: a 3xx comes back as it is,
// so a token or a password never travels to another host.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/time.h"

namespace httpclient {

// Header fields in the order they were added; names compare without regard to case.
class Headers {
 public:
  struct Field {
    std::string name, value;
  };
  void Add(std::string name, std::string value);
  // Replaces every field of that name.
  void Set(std::string name, std::string value);
  // The first value of the name; "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

// The proxy for a request address, "" for a direct connection (see proxy.h).
using ProxyFunc = std::function<base::Result<std::string>(std::string_view url)>;

struct Options {
  // Each limit of zero means none.
  base::Duration connect_timeout = std::chrono::seconds(30);        // TCP connect (DNS included)
  base::Duration tls_handshake_timeout = std::chrono::seconds(10);  // after the TCP connect
  base::Duration response_header_timeout{0};                        // after the request is written
  base::Duration timeout{0};                                        // whole request, body included
  // Once the headers are in: the longest the caller may wait for the next byte of the
  // body (the time it spends away from Read does not count).
  base::Duration idle_read_timeout{0};
  base::Duration idle_conn_timeout = std::chrono::seconds(90);  // idle pooled connections
  base::Duration keep_alive = std::chrono::seconds(30);         // TCP keep-alive probe period
  int max_idle_conns = 2;                                       // idle connections kept for reuse
  // Certificate authorities in PEM; empty for the system's.
  std::string ca_file;
  // Null: ProxyFromEnvironment.
  ProxyFunc proxy;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // The body: `body`, or `body_reader` when set (not owned; it must outlive the
  // response), of `content_length` bytes (-1: unknown, sent chunked).
  std::string body;
  base::Reader* body_reader = nullptr;
  int64_t content_length = -1;
};

namespace detail {
struct Pool;
struct Transfer;
}  // namespace detail

// A response whose headers have arrived. Read pulls the body from the network as it
// is asked for (never more than a small buffer ahead); a body that ends before its
// announced length fails with base::ErrUnexpectedEOF(). Destroying the response
// closes its connection unless the body was read to its end.
class Response final : public base::Reader {
 public:
  ~Response() override;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  int status() const { return status_; }
  const Headers& headers() const { return headers_; }
  // The announced body length, -1 when unknown.
  int64_t content_length() const { return content_length_; }
  base::Result<size_t> Read(std::span<char> buf) override;

 private:
  friend class Client;
  explicit Response(std::unique_ptr<detail::Transfer> t);
  std::unique_ptr<detail::Transfer> t_;
  int status_ = 0;
  Headers headers_;
  int64_t content_length_ = -1;
};

class Client {
 public:
  explicit Client(Options opts = {});
  ~Client();
  Client(const Client&) = default;
  Client& operator=(const Client&) = default;

  // Sends the request and waits for the response headers. A cancelled context ends
  // the exchange at once, body reads included. Transport failures read
  // `Get "https://host/path": cause` (the address without its user and password).
  base::Result<std::unique_ptr<Response>> Do(const base::Context& ctx, Request req) const;
  base::Result<std::unique_ptr<Response>> Get(const base::Context& ctx, std::string url) const;

  const Options& options() const;

 private:
  std::shared_ptr<detail::Pool> pool_;
};

// Reads r until its end or until n bytes were read, whichever comes first (what is
// beyond n is left unread).
base::Result<std::string> ReadAtMost(base::Reader& r, size_t n);

// The usual cap on an answer read whole.
inline constexpr size_t kMaxBody = 1 << 20;

// An address with any user name and password removed ("https://u:p@h/x" gives
// "https://h/x", "u:p@h/x" gives "h/x"), for texts that are logged or shown.
std::string RedactURL(std::string_view url);

// Causes of time-outs, findable with base::Is through the request's error.
const base::Error& ErrConnectTimeout();         // "i/o timeout"
const base::Error& ErrTLSHandshakeTimeout();    // "net/http: TLS handshake timeout"
const base::Error& ErrResponseHeaderTimeout();  // "net/http: timeout awaiting response headers"
const base::Error& ErrClientTimeout();          // "Client.Timeout exceeded"
const base::Error& ErrIdleReadTimeout();        // "net/http: no byte of the body in time"

}  // namespace httpclient
