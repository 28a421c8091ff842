// The connection loop on Boost.Beast and Asio: accepting, TLS, deadlines, request
// parsing, streamed bodies and response framing. The only file of the package that
// includes Beast, so that the heavy headers are compiled once.
//
// Each connection runs on its own thread with its own io_context: an operation is
// started and the context run until it completes, which gives blocking handlers
// (bodies are pulled, responses pushed) while Beast's timers still enforce deadlines.
#include "httpserver/server.h"

#ifdef _WIN32
// winsock2.h first: the others build on its types.
#include <winsock2.h>

#include <mstcpip.h>
#include <ws2tcpip.h>

#include "base/win.h"
#else
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#endif
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/container/small_vector.hpp>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "base/sys.h"
#include "httpserver/content.h"
#include "httpserver/detail/hangup.h"
#include "i18n/i18n.h"

namespace httpserver {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;
// The pieces of one write: a reply's head and its body, rarely more.
using Buffers = boost::container::small_vector<net::const_buffer, 4>;

// Body bytes held before the framing is chosen: a reply that ends within them gets a
// Content-Length, a longer one is chunked.
constexpr size_t kPrebuffer = 2048;
// Small writes are gathered up to this size before a send.
constexpr size_t kOutBuffer = 64 << 10;
// An unread request body up to this size is read away so the connection can serve
// the next request; a longer one closes the connection instead.
constexpr int64_t kMaxDiscard = 256 << 10;
// The connection's read buffer.
constexpr size_t kReadBuffer = 64 << 10;
// Connections closed for lack of room are logged at most this often.
constexpr auto kRefusalLogEvery = std::chrono::seconds(10);

// Beast keeps a field's name and value lengths, each with two bytes of its own, in 16
// bits and throws on anything longer. Fields are checked against this before Beast
// sees them, so a long one is answered 431 rather than thrown out of the parser.
constexpr size_t kMaxFieldBytes = std::numeric_limits<uint16_t>::max() - 2;

// The request parser, with the length of every field (trailers included) checked.
class RequestParser final : public http::request_parser<http::buffer_body> {
 private:
  void on_field_impl(http::field name, beast::string_view name_string, beast::string_view value,
                     error_code& ec) override {
    if (name_string.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
      ec = http::error::header_limit;
      return;
    }
    get().insert(name, name_string, value);
  }
};

const base::Error& ErrConnectionBroken() {
  static const base::Error e = i18n::New("httpserver: connexion interrompue");
  return e;
}

base::Error ErrorFrom(const error_code& ec) {
  if (ec == net::error::eof || ec == http::error::partial_message ||
      ec == http::error::end_of_stream || ec == net::ssl::error::stream_truncated) {
    return base::ErrUnexpectedEOF();
  }
#ifdef _WIN32
  // Asio's system errors are Windows codes there.
  if (ec.category() == boost::system::system_category()) {
    return base::ErrnoFromWinError(static_cast<DWORD>(ec.value()));
  }
#else
  if (ec.category() == boost::system::system_category()) return base::Errno(ec.value());
#endif
  return base::New(ec.message());
}

bool HasToken(std::string_view value, std::string_view token) {
  for (;;) {
    const size_t comma = value.find(',');
    if (base::AsciiEqualFold(base::Trim(value.substr(0, comma), " \t"), token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

bool BodyAllowedForStatus(int code) {
  if (code >= 100 && code <= 199) return false;
  return code != 204 && code != 304;
}

// Header values may not start a new line.
void AppendSanitized(std::string& out, std::string_view v) {
  const size_t at = out.size();
  out.append(v);
  for (size_t i = at; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  }
}

// The Date field of a reply now, formatted once a second by each thread.
const Headers::Field& HTTPDateNow() {
  thread_local int64_t formatted_at = std::numeric_limits<int64_t>::min();
  thread_local Headers::Field date{"Date", ""};
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  if (now != formatted_at) {
    date.second = FormatHTTPTime(base::Time::Unix(now));
    formatted_at = now;
  }
  return date;
}

#ifdef _WIN32
// The Winsock forms of the socket calls, on the tagged descriptors base::sys uses.
SOCKET S(int fd) {
  return static_cast<SOCKET>(base::sys::SocketOf(fd));
}
// The last Winsock failure as an error worded by the system.
base::Error WsaError() {
  return base::ErrnoFromWinError(static_cast<DWORD>(WSAGetLastError()));
}
void WinsockStartup() {
  static const bool started = [] {
    WSADATA d;
    return WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  (void)started;
}
void SetSocketOptions(int fd, base::Duration keep_alive) {
  DWORD one = 1;
  ::setsockopt(S(fd), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(keep_alive).count();
  if (ms > 0) {
    // The control every Windows version (and Wine) knows: on, with the first probe
    // after ms of silence and the next ones ms apart.
    tcp_keepalive ka{};
    ka.onoff = 1;
    ka.keepalivetime = static_cast<ULONG>(ms);
    ka.keepaliveinterval = static_cast<ULONG>(ms);
    DWORD returned = 0;
    ::WSAIoctl(S(fd), SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &returned, nullptr, nullptr);
  }
}
// Ends a connection's traffic from any thread, through the duplicate of its socket:
// shut down, so that the operations to come fail at once, and what is pending there
// cancelled (on Windows a shutdown completes no read already waiting; the
// cancellation reaches the operations of every handle of the socket).
void ShutDownSocket(const base::Fd& shut) {
  ::shutdown(S(shut.get()), SD_BOTH);
  ::CancelIoEx(reinterpret_cast<HANDLE>(S(shut.get())), nullptr);
}
#else
void ShutDownSocket(const base::Fd& shut) {
  ::shutdown(shut.get(), SHUT_RDWR);
}

void SetSocketOptions(int fd, base::Duration keep_alive) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int secs = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(keep_alive).count());
  if (secs > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  }
}
#endif

// A write-only BIO that appends what TLS writes to a string: a reply's records are
// sealed there together and reach the socket in one write, where Asio's own buffer
// sends each record (at most 16 KiB) with a write of its own.
int GatherWrite(BIO* b, const char* data, int len) {
  static_cast<std::string*>(BIO_get_data(b))->append(data, static_cast<size_t>(len));
  return len;
}
long GatherCtrl(BIO*, int cmd, long, void*) {
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}
BIO* NewGatherBIO(std::string* out) {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "gather");
    if (m && (BIO_meth_set_write(m, GatherWrite) != 1 || BIO_meth_set_ctrl(m, GatherCtrl) != 1)) {
      BIO_meth_free(m);
      m = nullptr;
    }
    return m;
  }();
  if (!method) return nullptr;
  BIO* b = BIO_new(method);
  if (!b) return nullptr;
  BIO_set_data(b, out);
  BIO_set_init(b, 1);
  return b;
}

// The same from the connection's own thread, where the deadline falls.
void Interrupt(tcp::socket& socket) {
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.cancel(ec);
}

}  // namespace

// What the stopping thread, the accepting thread and a connection's thread share.
struct ConnState {
  std::mutex mu;
  base::Fd shut;        // a duplicate of the socket: shutdown() from other threads is safe on it
  bool active = false;  // a handler is running
  bool stopping = false;
  // No complete request head yet (handshake, headers, or idle between two requests),
  // since waiting_since: such a connection may be closed to make room for another.
  bool waiting = true;
  std::chrono::steady_clock::time_point waiting_since = std::chrono::steady_clock::now();
  bool evicted = false;  // closed to make room; guarded by ServerImpl::mu
  std::string peer_ip;   // the key of the per-address count
  std::string peer;      // address and port, for the log
  std::thread thread;
  // Set by the hang-up watcher, which watches the connection for as long as it lives:
  // the peer has closed or reset it. A request whose body has been read is then
  // ended through hangup_cancel.
  bool hung_up = false;
  std::optional<base::CancelFunc> hangup_cancel;
};

namespace detail {

struct ServerImpl {
  Handler handler;
  ServerOptions opts;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::map<uint64_t, std::shared_ptr<ConnState>> conns;
  std::vector<std::thread> done;  // ended connection threads, to join
  uint64_t next_id = 0;
  std::map<std::string, int> per_peer;  // open connections per peer address
  int evicted = 0;                      // closed to make room, their threads still ending
  // Connections closed for lack of room, per message: logged at most once per
  // kRefusalLogEvery, each record with the count since the previous one.
  struct RefusalLog {
    std::optional<std::chrono::steady_clock::time_point> at;
    int count = 0;
  };
  std::map<std::string, RefusalLog, std::less<>> refusal_log;
  bool serving = false;
  std::unique_ptr<detail::HangupWatcher> watcher;
  base::Context hard_ctx;  // ends when the stop closes the connections still running
  base::CancelFunc hard_cancel;

  void Reap() {
    std::vector<std::thread> ended;
    {
      std::lock_guard lock(mu);
      ended.swap(done);
    }
    for (auto& t : ended)
      t.join();
  }

  void Start(base::Fd fd, const PeerAddr& peer);
  // Closes the connection that has waited longest without a complete request; false
  // when every connection is busy with one. Under mu.
  bool EvictOldestWaiting();
  // Counts a connection closed for lack of room and logs now and then. Under mu.
  void Refused(std::string_view msg, const std::string& peer);
  void Finished(uint64_t id);
  void StopAll();
};

}  // namespace detail

namespace {

template <class Stream>
class Conn {
  static constexpr bool kTLS = !std::is_same_v<Stream, tcp::socket>;

 public:
  Conn(detail::ServerImpl& s, const std::shared_ptr<ConnState>& st, net::io_context& ioc,
       Stream& stream, tcp::socket& tcp, const PeerAddr& peer)
      : s_(s), st_(*st), ioc_(ioc), stream_(stream), tcp_(tcp), timer_(ioc), peer_(peer.String()) {
    // One watch for the whole connection, rather than one per request.
    watch_key_ = s_.watcher->Add(st_.shut.get(), [st] {
      std::lock_guard lock(st->mu);
      st->hung_up = true;
      if (st->hangup_cancel) (*st->hangup_cancel)();
    });
  }
  ~Conn() { s_.watcher->Remove(watch_key_); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  void Run() {
    // Reads take what the buffer has room for: a small buffer means many small reads.
    buffer_.reserve(kReadBuffer);
    ExpiresAfter(s_.opts.header_timeout);
    if constexpr (kTLS) {
      error_code ec = RunOp(
          [&](auto h) { stream_.async_handshake(net::ssl::stream_base::server, std::move(h)); });
      if (ec) {
        s_.opts.logger.Debug("échec de la négociation TLS",
                             {{"adresse", peer_}, {"erreur", ErrorFrom(ec)}});
        return;
      }
    }
    for (bool first = true;; first = false) {
      if (!first && !WaitNextRequest()) return;
      if (!ServeOne()) return;
    }
  }

 private:
  // The deadline of the operations to come; none while a request's body and reply
  // run. At expiry the socket is shut down and its pending operations cancelled, not
  // closed: on Windows, closing a socket that another handle still refers to (the
  // duplicate other threads shut it down through) cancels nothing, and a read pending
  // on it would wait for ever.
  void ExpiresAfter(base::Duration d) { deadline_ = std::chrono::steady_clock::now() + d; }
  void ExpiresNever() { deadline_.reset(); }

  // Starts one asynchronous operation and runs the connection's context until it is
  // complete, or until the deadline ends it. Only this connection's operations live
  // on that context. Once a deadline has passed, every later operation fails at once.
  template <class Start>
  error_code RunOp(Start&& start, size_t* bytes = nullptr) {
    if (bytes) *bytes = 0;
    if (timed_out_) return beast::error::timeout;
    // The timer is set again only when the deadline comes earlier than it would ring.
    if (deadline_ && (!armed_ || *deadline_ < *armed_)) Arm(*deadline_);
    bool done = false;
    error_code result = net::error::operation_aborted;
    size_t n = 0;
    std::forward<Start>(start)([&](error_code ec, auto... rest) {
      done = true;
      result = ec;
      ((n = static_cast<size_t>(rest)), ...);
    });
    if (ioc_.stopped()) ioc_.restart();
    // The timer's wait stays pending across operations, so only this one's end is
    // waited for.
    while (!done && ioc_.run_one() > 0) {
    }
    if (bytes) *bytes = n;
    if (timed_out_ && result) return beast::error::timeout;
    return result;
  }

  // One timer for the connection, ringing at `at`. When it rings before the current
  // deadline (which has moved later since), it is set again for that deadline; with
  // no deadline (a body or reply running), it is left unset until the next one. It
  // rings only while an operation runs, as nothing else runs the context.
  void Arm(std::chrono::steady_clock::time_point at) {
    armed_ = at;
    timer_.expires_at(at);
    // A wait replaced here, or one that rang just before, must not act.
    const uint64_t gen = ++timer_gen_;
    timer_.async_wait([this, gen](error_code ec) {
      if (ec || gen != timer_gen_) return;
      armed_.reset();
      if (!deadline_) return;
      if (std::chrono::steady_clock::now() < *deadline_) return Arm(*deadline_);
      timed_out_ = true;
      Interrupt(tcp_);
    });
  }

  class BodyReader final : public base::Reader {
   public:
    explicit BodyReader(Conn& c) : c_(c) {}
    base::Result<size_t> Read(std::span<char> buf) override { return c_.ReadBody(buf); }

   private:
    Conn& c_;
  };

  class Writer final : public ResponseWriter {
   public:
    explicit Writer(Conn& c) : c_(c) { header_.Reserve(12); }
    Headers& header() override { return header_; }
    int status() const override { return status_; }

    void WriteHeader(int code) override {
      if (status_ != 0) return;
      if (code < 100 || code > 999) code = 500;
      status_ = code;
      const std::string_view cl = header_.View("Content-Length");
      if (!cl.empty()) {
        int64_t v;
        if (base::ParseInt64(base::Trim(cl, " \t"), v) && v >= 0) {
          declared_ = v;
        } else {
          header_.Del("Content-Length");
        }
      }
    }

    base::Result<void> Write(std::string_view data) override {
      if (status_ == 0) WriteHeader(200);
      if (!BodyAllowedForStatus(status_)) return base::Fail(ErrBodyNotAllowed());
      if (c_.broken_) return base::Fail(c_.io_err_ ? c_.io_err_ : ErrConnectionBroken());
      if (declared_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_) {
        return base::Fail(ErrContentLength());
      }
      written_ += static_cast<int64_t>(data.size());
      if (!committed_) {
        if (pending_.size() + data.size() <= kPrebuffer) {
          pending_.append(data);
          return {};
        }
        QB_RETURN_IF_ERROR(Commit(false));
      }
      if (c_.head_) return {};
      return SendBody(data);
    }

    // Ends the response once the handler has returned.
    void Finish() {
      if (!committed_) {
        if (status_ == 0) WriteHeader(200);
        if (!Commit(true)) return;
      } else if (chunked_) {
        if (!c_.Send("0\r\n\r\n")) return;
      }
      if (!c_.Flush()) return;
      // A body shorter than its declared length leaves the peer waiting for bytes
      // that never come: only closing the connection tells it.
      if (declared_ >= 0 && written_ != declared_ && !c_.head_ && BodyAllowedForStatus(status_)) {
        c_.close_after_ = true;
      }
    }

   private:
    base::Result<void> SendBody(std::string_view data) {
      if (data.empty()) return {};
      if (!chunked_) return c_.Send(data);
      char size[24];
      int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
      QB_RETURN_IF_ERROR(c_.Send(std::string_view(size, static_cast<size_t>(n))));
      QB_RETURN_IF_ERROR(c_.Send(data));
      return c_.Send("\r\n");
    }

    base::Result<void> Commit(bool final) {
      committed_ = true;
      // A reply that closes the connection leaves an unread body unread.
      if (HasToken(header_.View("Connection"), "close")) c_.close_after_ = true;
      c_.PrepareForResponse();
      bool body_ok = BodyAllowedForStatus(status_);
      header_.Del("Transfer-Encoding");
      // A length set after WriteHeader was never checked against the writes.
      if (declared_ < 0) header_.Del("Content-Length");
      if (!body_ok) {
        if (status_ != 304) header_.Del("Content-Length");
      } else if (c_.head_) {
        if (final && declared_ < 0 && written_ > 0) {
          header_.Set("Content-Length", std::to_string(written_));
        }
      } else if (declared_ >= 0) {
        // The handler's own length stands.
      } else if (final) {
        declared_ = written_;
        header_.Set("Content-Length", std::to_string(written_));
      } else if (c_.version_ >= 11) {
        chunked_ = true;
        header_.Set("Transfer-Encoding", "chunked");
      } else {
        c_.close_after_ = true;  // an HTTP/1.0 body ends where the connection does
      }
      if (HasToken(header_.View("Connection"), "close")) c_.close_after_ = true;
      {
        std::lock_guard lock(c_.st_.mu);
        if (c_.st_.stopping) c_.close_after_ = true;
      }
      if (!c_.keep_alive_) c_.close_after_ = true;
      if (c_.close_after_) {
        header_.Set("Connection", "close");
      } else if (c_.version_ == 10) {
        header_.Set("Connection", "keep-alive");
      }

      // The fields by name, those of one name in the order they were set; the Date
      // unless the handler gave one.
      boost::container::small_vector<const Headers::Field*, 16> fields;
      size_t size = 64;
      for (const Headers::Field& f : header_.fields()) {
        fields.push_back(&f);
        size += f.first.size() + f.second.size() + 4;
      }
      if (!header_.Has("Date")) fields.push_back(&HTTPDateNow());
      std::stable_sort(fields.begin(), fields.end(),
                       [](const auto* a, const auto* b) { return a->first < b->first; });
      std::string_view text = StatusText(status_);
      // The connection's own buffer, whose room stays from one reply to the next.
      std::string& head = c_.reply_head_;
      head.clear();
      head.reserve(size);
      head += c_.version_ == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
      head += std::to_string(status_);
      head += ' ';
      if (text.empty()) {
        head += "status code ";
        head += std::to_string(status_);
      } else {
        head += text;
      }
      head += "\r\n";
      for (const Headers::Field* f : fields) {
        if (!IsToken(f->first)) continue;  // never let a bad name break the header block
        head += f->first;
        head += ": ";
        AppendSanitized(head, f->second);
        head += "\r\n";
      }
      head += "\r\n";
      QB_RETURN_IF_ERROR(c_.Send(head));
      std::string pending = std::move(pending_);
      pending_.clear();
      if (c_.head_ || !body_ok) return {};
      return SendBody(pending);
    }

    Conn& c_;
    Headers header_;
    int status_ = 0;
    bool committed_ = false;
    bool chunked_ = false;
    int64_t declared_ = -1;
    int64_t written_ = 0;
    std::string pending_;
  };

  // Waits (idle deadline) for the first byte of the next request on a kept-alive
  // connection, then gives the request its header deadline.
  bool WaitNextRequest() {
    {
      std::lock_guard lock(st_.mu);
      st_.waiting = true;
      st_.waiting_since = std::chrono::steady_clock::now();
    }
    if (buffer_.size() == 0) {
      ExpiresAfter(s_.opts.idle_timeout);
      size_t n = 0;
      error_code ec =
          RunOp([&](auto h) { stream_.async_read_some(buffer_.prepare(4096), std::move(h)); }, &n);
      if (ec) return false;
      buffer_.commit(n);
    }
    ExpiresAfter(s_.opts.header_timeout);
    return true;
  }

  // Serves one request; false when the connection is to be closed.
  bool ServeOne() {
    parser_.emplace();
    parser_->header_limit(
        static_cast<std::uint32_t>(std::min<size_t>(s_.opts.max_header_bytes, UINT32_MAX)));
    parser_->body_limit(boost::none);
    error_code ec;
    try {
      // The whole head usually came with the request's first bytes: parsed from the
      // buffer, without a round through the event loop; the rest is read.
      bool read = false;
      if (buffer_.size() > 0) {
        buffer_.consume(parser_->put(buffer_.data(), ec));
        read = ec ? ec != http::error::need_more : parser_->is_header_done();
        if (!read) ec = {};
      }
      if (!read) {
        ec = RunOp(
            [&](auto h) { http::async_read_header(stream_, buffer_, *parser_, std::move(h)); });
      }
    } catch (const std::length_error& e) {
      // Fields are checked before the parser stores them; this stays as a last guard.
      s_.opts.logger.Debug("requête HTTP illisible",
                           {{"adresse", peer_}, {"erreur", std::string(e.what())}});
      WriteRawError(431, "431 Request Header Fields Too Large");
      return false;
    } catch (const std::exception& e) {
      s_.opts.logger.Debug("requête HTTP illisible",
                           {{"adresse", peer_}, {"erreur", std::string(e.what())}});
      WriteRawError(400, "400 Bad Request");
      return false;
    }
    if (ec) {
      if (ec == http::error::header_limit) {
        WriteRawError(431, "431 Request Header Fields Too Large");
      } else if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message) {
        s_.opts.logger.Debug("requête HTTP illisible",
                             {{"adresse", peer_}, {"erreur", ErrorFrom(ec)}});
        WriteRawError(400, "400 Bad Request");
      }
      return false;
    }
    ExpiresNever();  // bodies and replies take as long as they need
    {
      std::lock_guard lock(st_.mu);
      st_.waiting = false;
    }
    auto& msg = parser_->get();
    version_ = msg.version();
    if (version_ != 10 && version_ != 11) {
      WriteRawError(505, "505 HTTP Version Not Supported");
      return false;
    }

    Request req;
    req.method = std::string(msg.method_string());
    req.version = version_;
    if (!req.SetTarget(msg.target())) {
      WriteRawError(400, "400 Bad Request");
      return false;
    }
    size_t host = 0;  // the field that holds the Host
    int hosts = 0;
    req.header.Reserve(static_cast<size_t>(std::distance(msg.begin(), msg.end())));
    for (const auto& f : msg) {
      if (base::AsciiEqualFold(f.name_string(), "Host") && hosts++ == 0) {
        host = req.header.fields().size();
      }
      req.header.Add(f.name_string(), std::string(f.value()));
    }
    if (hosts > 1) {
      WriteRawError(400, "400 Bad Request: too many Host headers");
      return false;
    }
    if (hosts == 0 && version_ >= 11 && req.method != "CONNECT") {
      WriteRawError(400, "400 Bad Request: missing required Host header");
      return false;
    }
    if (req.host.empty() && hosts > 0) req.host = req.header.fields()[host].second;
    if (parser_->chunked()) {
      req.content_length = -1;
    } else if (auto len = parser_->content_length()) {
      req.content_length = static_cast<int64_t>(*len);
    }
    const std::string_view expect = req.header.View("Expect");
    expect_continue_ = false;
    if (!expect.empty()) {
      if (!base::AsciiEqualFold(expect, "100-continue")) {
        WriteRawError(417, "");
        return false;
      }
      expect_continue_ = version_ >= 11 && !parser_->is_done();
    }
    req.remote_addr = peer_;
    req.tls = kTLS;

    auto [ctx, cancel] = base::WithCancel(s_.hard_ctx);
    req.ctx = ctx;
    cancel_ = cancel;
    head_ = req.method == "HEAD";
    keep_alive_ = parser_->keep_alive();
    close_after_ = false;
    sent_continue_ = false;
    committing_ = false;
    body_err_ = nullptr;
    body_done_ = false;
    {
      std::lock_guard lock(st_.mu);
      if (st_.stopping) return false;
      st_.active = true;
    }
    if (parser_->is_done()) BodyDone();
    req.set_body(std::make_unique<BodyReader>(*this));

    Writer w(*this);
    try {
      s_.handler(w, req);
    } catch (const std::exception& e) {
      s_.opts.logger.Error("exception dans un gestionnaire HTTP",
                           {{"adresse", peer_}, {"erreur", std::string(e.what())}});
      broken_ = true;
    } catch (...) {
      s_.opts.logger.Error("exception dans un gestionnaire HTTP", {{"adresse", peer_}});
      broken_ = true;
    }
    if (!broken_) w.Finish();
    {
      std::lock_guard lock(st_.mu);
      st_.hangup_cancel.reset();
    }
    cancel();

    bool keep = !broken_ && !close_after_;
    {
      std::lock_guard lock(st_.mu);
      st_.active = false;
      if (st_.stopping) keep = false;
    }
    if (!keep) {
      if (!broken_) GracefulClose();
      return false;
    }
    return true;
  }

  base::Result<size_t> ReadBody(std::span<char> buf) {
    if (body_err_) return base::Fail(body_err_);
    if (body_done_ || buf.empty()) return 0;
    if (expect_continue_ && !sent_continue_ && !committing_) {
      sent_continue_ = true;
      QB_RETURN_IF_ERROR(Send("HTTP/1.1 100 Continue\r\n\r\n"));
      QB_RETURN_IF_ERROR(Flush());
    }
    while (true) {
      if (parser_->is_done()) {
        BodyDone();
        return 0;
      }
      auto& b = parser_->get().body();
      b.data = buf.data();
      b.size = buf.size();
      b.more = true;
      error_code ec =
          RunOp([&](auto h) { http::async_read_some(stream_, buffer_, *parser_, std::move(h)); });
      if (ec == http::error::need_buffer) ec = {};
      size_t n = buf.size() - b.size;
      if (ec) {
        body_err_ = ErrorFrom(ec);
        broken_ = true;
        io_err_ = body_err_;
        cancel_();
        if (n > 0) return n;
        return base::Fail(body_err_);
      }
      if (n > 0) return n;
    }
  }

  void BodyDone() {
    body_done_ = true;
    // From here on, a peer that hangs up ends the request's context.
    std::lock_guard lock(st_.mu);
    if (st_.hung_up) {
      cancel_();
    } else {
      st_.hangup_cancel = cancel_;
    }
  }

  // Before the response's first bytes: a body left unread is read away when it is
  // short, so the connection can go on; otherwise the connection closes after the
  // reply. A client still waiting for "100 Continue" sends nothing more, and a reply
  // that closes the connection anyway does not wait for a body the client may be
  // holding back until it learns the answer.
  void PrepareForResponse() {
    committing_ = true;
    if (body_done_) return;
    if (body_err_ || close_after_ || (expect_continue_ && !sent_continue_)) {
      close_after_ = true;
      return;
    }
    std::vector<char> scratch(16 << 10);
    int64_t discarded = 0;
    while (discarded <= kMaxDiscard) {
      auto n = ReadBody(scratch);
      if (!n) {
        close_after_ = true;
        return;
      }
      if (*n == 0) return;
      discarded += static_cast<int64_t>(*n);
    }
    close_after_ = true;
  }

  base::Result<void> Send(std::string_view data) {
    if (broken_) return base::Fail(io_err_ ? io_err_ : ErrConnectionBroken());
    if (out_.size() + data.size() <= kOutBuffer) {
      out_.append(data);
      return {};
    }
    Buffers bufs;
    if (!out_.empty()) bufs.emplace_back(out_.data(), out_.size());
    bufs.emplace_back(data.data(), data.size());
    auto r = WriteBuffers(bufs);
    out_.clear();
    return r;
  }

  base::Result<void> Flush() {
    if (broken_) return base::Fail(io_err_ ? io_err_ : ErrConnectionBroken());
    if (out_.empty()) return {};
    const Buffers bufs{net::const_buffer(out_.data(), out_.size())};
    auto r = WriteBuffers(bufs);
    out_.clear();
    return r;
  }

  base::Result<void> WriteBuffers(const Buffers& bufs) {
    error_code ec;
    if constexpr (kTLS) {
      ec = WriteSealed(bufs);
    } else {
      ec = WriteRaw(bufs);
    }
    if (ec) {
      broken_ = true;
      io_err_ = ErrorFrom(ec);
      cancel_();
      return base::Fail(io_err_);
    }
    return {};
  }

  // Writes to the socket: straight away as far as its buffer takes it (POSIX), the
  // rest through the event loop, which waits for room under the deadline.
  error_code WriteRaw(const Buffers& bufs) {
    if (timed_out_) return beast::error::timeout;
    size_t sent = 0;
#ifndef _WIN32
    size_t total = 0;
    boost::container::small_vector<iovec, 4> iov;
    for (const auto& b : bufs) {
      total += b.size();
      iov.push_back({const_cast<void*>(b.data()), b.size()});
    }
    msghdr msg{};
    size_t first = 0;  // the first iovec not sent whole
    while (sent < total) {
      msg.msg_iov = iov.data() + first;
      msg.msg_iovlen = iov.size() - first;
      ssize_t n = ::sendmsg(tcp_.native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return error_code(errno, boost::system::system_category());
      }
      sent += static_cast<size_t>(n);
      for (size_t left = static_cast<size_t>(n); left > 0;) {
        if (left >= iov[first].iov_len) {
          left -= iov[first].iov_len;
          ++first;
        } else {
          iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
          iov[first].iov_len -= left;
          left = 0;
        }
      }
    }
    if (sent == total) return {};
#endif
    Buffers rest;
    size_t skip = sent;
    for (const auto& b : bufs) {
      if (skip >= b.size()) {
        skip -= b.size();
        continue;
      }
      rest.emplace_back(static_cast<const char*>(b.data()) + skip, b.size() - skip);
      skip = 0;
    }
    return RunOp([&](auto h) { net::async_write(tcp_, rest, std::move(h)); });
  }

  // Seals bufs into TLS records gathered in one buffer, then writes that buffer as
  // plain bytes. The session's own output is put back before returning, and anything
  // the gathering cannot do (a handshake wanting to read first) goes through Asio.
  error_code WriteSealed(const Buffers& bufs) {
    if (timed_out_) return beast::error::timeout;
    SSL* ssl = stream_.native_handle();
    BIO* own = SSL_get_wbio(ssl);
    if (!gather_) gather_.reset(NewGatherBIO(&sealed_));
    if (!gather_ || !own) {
      return RunOp([&](auto h) { net::async_write(stream_, bufs, std::move(h)); });
    }
    sealed_.clear();
    // SSL_set0_wbio frees the BIO it replaces: each side keeps its own reference.
    BIO_up_ref(own);
    BIO_up_ref(gather_.get());
    SSL_set0_wbio(ssl, gather_.get());
    size_t i = 0, off = 0;
    while (i < bufs.size()) {
      const char* p = static_cast<const char*>(bufs[i].data()) + off;
      const size_t left = bufs[i].size() - off;
      if (left == 0) {
        ++i;
        off = 0;
        continue;
      }
      int n = SSL_write(ssl, p, static_cast<int>(std::min<size_t>(left, INT_MAX)));
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    SSL_set0_wbio(ssl, own);
    Buffers rest;
    if (i < bufs.size()) {
      // Not sealed here: after what was, through the session's own path.
      ERR_clear_error();
      rest.emplace_back(static_cast<const char*>(bufs[i].data()) + off, bufs[i].size() - off);
      for (size_t j = i + 1; j < bufs.size(); ++j)
        rest.push_back(bufs[j]);
    }
    if (!sealed_.empty()) {
      error_code ec = WriteRaw(Buffers{net::const_buffer(sealed_.data(), sealed_.size())});
      sealed_.clear();
      if (ec) return ec;
    }
    if (rest.empty()) return {};
    return RunOp([&](auto h) { net::async_write(stream_, rest, std::move(h)); });
  }

  // A reply the server writes by itself (malformed request), then closes.
  void WriteRawError(int code, std::string_view body) {
    std::string text = std::to_string(code) + " " + std::string(StatusText(code));
    std::string msg = "HTTP/1.1 " + text + "\r\n";
    if (body.empty()) {
      msg += "Content-Length: 0\r\nConnection: close\r\n\r\n";
    } else {
      msg += "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
      msg += body;
    }
    ExpiresAfter(s_.opts.header_timeout);
    if (Send(msg) && Flush()) GracefulClose();
  }

  // Closes after a reply so that bytes still arriving from the peer do not turn the
  // close into a reset that would destroy the reply in flight: TLS sends its closing
  // alert, plain TCP half-closes, then both wait briefly for the peer to close.
  void GracefulClose() {
    ExpiresAfter(std::chrono::milliseconds(500));
    if constexpr (kTLS) {
      RunOp([&](auto h) { stream_.async_shutdown(std::move(h)); });
    } else {
      error_code ec;
      tcp_.shutdown(tcp::socket::shutdown_send, ec);
      char sink[4096];
      while (!ec) {
        ec = RunOp([&](auto h) { tcp_.async_read_some(net::buffer(sink), std::move(h)); });
      }
    }
  }

  detail::ServerImpl& s_;
  ConnState& st_;
  net::io_context& ioc_;
  Stream& stream_;
  tcp::socket& tcp_;
  net::steady_timer timer_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::optional<std::chrono::steady_clock::time_point> armed_;  // when the timer rings
  uint64_t timer_gen_ = 0;                                      // the timer's current wait
  bool timed_out_ = false;
  std::string peer_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::string out_;
  std::string reply_head_;  // a reply's head as it is written
  struct FreeBIO {
    void operator()(BIO* b) const { BIO_free(b); }
  };
  std::unique_ptr<BIO, FreeBIO> gather_;  // TLS records of one write, into sealed_
  std::string sealed_;
  base::CancelFunc cancel_;
  uint64_t watch_key_ = 0;
  int version_ = 11;
  bool head_ = false;
  bool keep_alive_ = true;
  bool close_after_ = false;
  bool expect_continue_ = false;
  bool sent_continue_ = false;
  bool committing_ = false;
  bool body_done_ = false;
  bool broken_ = false;
  base::Error body_err_;
  base::Error io_err_;
};

void RunConnection(detail::ServerImpl& s, const std::shared_ptr<ConnState>& st, base::Fd fd,
                   const PeerAddr& peer) {
  SetSocketOptions(fd.get(), s.opts.keep_alive);
  sockaddr_storage local{};
#ifdef _WIN32
  int len = sizeof local;
  if (::getsockname(S(fd.get()), reinterpret_cast<sockaddr*>(&local), &len) != 0) return;
#else
  socklen_t len = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return;
#endif
  tcp proto = local.ss_family == AF_INET ? tcp::v4() : tcp::v6();
  // Only this thread ever touches the connection's context (other threads shut the
  // socket down through its duplicate): no locks are needed around its queues.
  net::io_context ioc(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE);
  error_code ec;
  if (s.opts.tls) {
    SSL* ssl = ::SSL_new(s.opts.tls.get());
    if (!ssl) return;
    net::ssl::stream<tcp::socket> stream(ioc, ssl);  // owns ssl from here
    int raw = fd.release();
#ifdef _WIN32
    stream.next_layer().assign(proto, S(raw), ec);
#else
    stream.next_layer().assign(proto, raw, ec);
#endif
    if (ec) {
      base::sys::close(raw);
      return;
    }
    Conn<net::ssl::stream<tcp::socket>> c(s, st, ioc, stream, stream.next_layer(), peer);
    c.Run();
  } else {
    tcp::socket stream(ioc);
    int raw = fd.release();
#ifdef _WIN32
    stream.assign(proto, S(raw), ec);
#else
    stream.assign(proto, raw, ec);
#endif
    if (ec) {
      base::sys::close(raw);
      return;
    }
    Conn<tcp::socket> c(s, st, ioc, stream, stream, peer);
    c.Run();
  }
}

}  // namespace

void detail::ServerImpl::Start(base::Fd fd, const PeerAddr& peer) {
  std::lock_guard lock(mu);
  std::string ip = peer.ip.Unmap().String();
  auto same = per_peer.find(ip);
  if (opts.max_connections_per_peer > 0 && same != per_peer.end() &&
      same->second >= opts.max_connections_per_peer) {
    return Refused("trop de connexions depuis une même adresse : connexion fermée", peer.String());
  }
  // Connections closed to make room still hold their threads for a moment; a flood
  // faster than they end is refused rather than piling them up.
  const int live = static_cast<int>(conns.size()) - evicted;
  if (live >= opts.max_connections &&
      (static_cast<int>(conns.size()) >= 2 * opts.max_connections || !EvictOldestWaiting())) {
    return Refused("trop de connexions : connexion fermée", peer.String());
  }
  auto st = std::make_shared<ConnState>();
#ifdef _WIN32
  WSAPROTOCOL_INFOW info;
  if (WSADuplicateSocketW(S(fd.get()), GetCurrentProcessId(), &info) == 0) {
    SOCKET dup = WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                            WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (dup != INVALID_SOCKET) st->shut = base::Fd(base::sys::FdFromSocket(dup));
  }
#else
  st->shut = base::Fd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
#endif
  if (!st->shut.valid()) return;
  st->peer_ip = ip;
  st->peer = peer.String();
  uint64_t id = ++next_id;
  conns.emplace(id, st);
  ++per_peer[ip];
  try {
    st->thread = std::thread([this, id, st, peer, fd = std::move(fd)]() mutable {
      // Nothing a peer sends may end the process: whatever escapes the connection's
      // handling closes this connection only.
      try {
        RunConnection(*this, st, std::move(fd), peer);
      } catch (const std::exception& e) {
        opts.logger.Error("exception dans une connexion HTTP",
                          {{"adresse", peer.String()}, {"erreur", std::string(e.what())}});
      } catch (...) {
        opts.logger.Error("exception dans une connexion HTTP", {{"adresse", peer.String()}});
      }
      {
        std::lock_guard l(st->mu);
        st->shut = base::Fd();
      }
      Finished(id);
    });
  } catch (const std::system_error&) {
    conns.erase(id);
    if (--per_peer[ip] <= 0) per_peer.erase(ip);
  }
}

bool detail::ServerImpl::EvictOldestWaiting() {
  std::shared_ptr<ConnState> oldest;
  std::chrono::steady_clock::time_point since;
  for (auto& [id, st] : conns) {
    if (st->evicted) continue;
    std::lock_guard l(st->mu);
    if (!st->waiting || st->active || !st->shut.valid()) continue;
    if (!oldest || st->waiting_since < since) {
      oldest = st;
      since = st->waiting_since;
    }
  }
  if (!oldest) return false;
  {
    std::lock_guard l(oldest->mu);
    if (!oldest->shut.valid()) return false;
    ShutDownSocket(oldest->shut);
  }
  oldest->evicted = true;
  ++evicted;
  Refused("trop de connexions : connexion fermée", oldest->peer);
  return true;
}

void detail::ServerImpl::Refused(std::string_view msg, const std::string& peer) {
  auto it = refusal_log.find(msg);
  if (it == refusal_log.end()) it = refusal_log.emplace(std::string(msg), RefusalLog{}).first;
  RefusalLog& rl = it->second;
  ++rl.count;
  auto now = std::chrono::steady_clock::now();
  if (rl.at && now - *rl.at < kRefusalLogEvery) return;
  opts.logger.Warn(msg, {{"adresse", peer}, {"nombre", rl.count}});
  rl.at = now;
  rl.count = 0;
}

void detail::ServerImpl::Finished(uint64_t id) {
  std::lock_guard lock(mu);
  auto it = conns.find(id);
  if (it != conns.end()) {
    ConnState& st = *it->second;
    if (st.evicted) --evicted;
    auto p = per_peer.find(st.peer_ip);
    if (p != per_peer.end() && --p->second <= 0) per_peer.erase(p);
    done.push_back(std::move(st.thread));
    conns.erase(it);
  }
  cv.notify_all();
}

void detail::ServerImpl::StopAll() {
  std::unique_lock lock(mu);
  for (auto& [id, st] : conns) {
    std::lock_guard l(st->mu);
    st->stopping = true;
    if (!st->active && st->shut.valid()) ShutDownSocket(st->shut);
  }
  cv.wait_for(lock, opts.shutdown_timeout, [&] { return conns.empty(); });
  if (!conns.empty()) {
    hard_cancel();
    for (auto& [id, st] : conns) {
      std::lock_guard l(st->mu);
      if (st->shut.valid()) ShutDownSocket(st->shut);
    }
  }
  cv.wait(lock, [&] { return conns.empty(); });
  lock.unlock();
  Reap();
}

Server::Server(Handler handler, ServerOptions opts)
    : impl_(std::make_unique<detail::ServerImpl>()) {
  impl_->handler = std::move(handler);
  impl_->opts = std::move(opts);
  if (impl_->opts.max_connections < 1) impl_->opts.max_connections = 1;
}

Server::~Server() = default;

int Server::ActiveConnections() const {
  std::lock_guard lock(impl_->mu);
  return static_cast<int>(impl_->conns.size());
}

int Server::WaitingConnections() const {
  std::lock_guard lock(impl_->mu);
  int n = 0;
  for (const auto& [id, st] : impl_->conns) {
    std::lock_guard l(st->mu);
    if (!st->evicted && st->waiting && !st->active) ++n;
  }
  return n;
}

base::Result<void> Server::Serve(const base::Context& ctx, base::Fd listener) {
  detail::ServerImpl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.serving) return base::Fail(i18n::New("httpserver: le serveur sert déjà"));
    s.serving = true;
  }
  auto [hard_ctx, hard_cancel] = base::WithCancel(base::Context::Background());
  s.hard_ctx = hard_ctx;
  s.hard_cancel = hard_cancel;
  s.watcher = std::make_unique<detail::HangupWatcher>();

#ifdef _WIN32
  base::Result<void> result;
  WSAEVENT accept_ev = WSACreateEvent();
  HANDLE wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // A socket that is not listening would never signal a connection: refused, as
  // accept refuses it on POSIX.
  DWORD listening = 0;
  int optlen = sizeof listening;
  if (::getsockopt(S(listener.get()), SOL_SOCKET, SO_ACCEPTCONN,
                   reinterpret_cast<char*>(&listening), &optlen) != 0) {
    result = base::Fail(i18n::Errorf("httpserver: écoute : %w", WsaError()));
  } else if (!listening) {
    result = base::Fail(i18n::Errorf("httpserver: écoute : %w", base::Errno(EINVAL)));
  } else if (accept_ev == WSA_INVALID_EVENT || wake == nullptr ||
             WSAEventSelect(S(listener.get()), accept_ev, FD_ACCEPT) != 0) {
    result = base::Fail(i18n::Errorf("httpserver: écoute : %w", WsaError()));
  }
  {
    base::OnDone on_done(ctx, [&] { SetEvent(wake); });
    auto backoff = std::chrono::milliseconds(0);
    while (result && !ctx.Done()) {
      HANDLE handles[2] = {accept_ev, wake};
      DWORD w = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
      if (w == WAIT_OBJECT_0 + 1) break;
      if (w != WAIT_OBJECT_0) {
        result = base::Fail(
            i18n::Errorf("httpserver: poll : %w", base::ErrnoFromWinError(GetLastError())));
        break;
      }
      WSAResetEvent(accept_ev);
      // Every connection waiting now: the event fires again only for new ones.
      while (result && !ctx.Done()) {
        sockaddr_storage ss{};
        int len = sizeof ss;
        SOCKET c = ::accept(S(listener.get()), reinterpret_cast<sockaddr*>(&ss), &len);
        if (c == INVALID_SOCKET) {
          base::Error why = WsaError();
          int err = base::ErrnoOf(why);
          if (err == EWOULDBLOCK || err == ECONNRESET || err == EINTR) break;
          if (err == EMFILE || err == ENOBUFS || err == ENOMEM) {
            backoff = std::min(std::max(backoff * 2, std::chrono::milliseconds(5)),
                               std::chrono::milliseconds(1000));
            s.opts.logger.Debug("échec de l'acceptation d'une connexion", {{"erreur", why}});
            s.Reap();
            ctx.SleepFor(backoff);
            WSASetEvent(accept_ev);  // look again after the pause
            break;
          }
          result = base::Fail(i18n::Errorf("httpserver: accept : %w", why));
          break;
        }
        backoff = std::chrono::milliseconds(0);
        // An accepted socket inherits the listener's event selection and non-blocking
        // mode: both cleared, so the connection's own I/O behaves as on POSIX.
        WSAEventSelect(c, nullptr, 0);
        u_long blocking = 0;
        ioctlsocket(c, FIONBIO, &blocking);
        SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);
        base::Fd conn(base::sys::FdFromSocket(c));
        s.Reap();
        auto peer = PeerAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss));
        if (!peer) continue;
        // Refused peers are closed before any byte is read or written.
        if (s.opts.accept_peer && !s.opts.accept_peer(*peer)) continue;
        s.Start(std::move(conn), *peer);
      }
    }
  }
  if (accept_ev != WSA_INVALID_EVENT) WSACloseEvent(accept_ev);
  if (wake != nullptr) CloseHandle(wake);
#else
  base::Result<void> result;
  int flags = ::fcntl(listener.get(), F_GETFL);
  base::Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0 || !wake.valid()) {
    result = base::Fail(i18n::Errorf("httpserver: écoute : %w", base::Errno(errno)));
  }
  {
    base::OnDone on_done(ctx, [&] {
      uint64_t one = 1;
      (void)!base::sys::write(wake.get(), &one, sizeof one);
    });
    auto backoff = std::chrono::milliseconds(0);
    while (result && !ctx.Done()) {
      pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        result = base::Fail(i18n::Errorf("httpserver: poll : %w", base::Errno(errno)));
        break;
      }
      if (fds[1].revents) break;
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      int fd = ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
      if (fd < 0) {
        int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED ||
            err == EPROTO) {
          continue;
        }
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
          // Out of descriptors or memory for now: wait and retry, as connections end.
          backoff = std::min(std::max(backoff * 2, std::chrono::milliseconds(5)),
                             std::chrono::milliseconds(1000));
          s.opts.logger.Debug("échec de l'acceptation d'une connexion",
                              {{"erreur", base::Errno(err)}});
          s.Reap();
          ctx.SleepFor(backoff);
          continue;
        }
        result = base::Fail(i18n::Errorf("httpserver: accept : %w", base::Errno(err)));
        break;
      }
      backoff = std::chrono::milliseconds(0);
      base::Fd conn(fd);
      s.Reap();
      auto peer = PeerAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss));
      if (!peer) continue;
      // Refused peers are closed before any byte is read or written.
      if (s.opts.accept_peer && !s.opts.accept_peer(*peer)) continue;
      s.Start(std::move(conn), *peer);
    }
  }
#endif
  listener = base::Fd();
  s.StopAll();
  s.watcher.reset();
  {
    std::lock_guard lock(s.mu);
    s.serving = false;
  }
  return result;
}

base::Result<void> Server::Serve(const base::Context& ctx, ConnSource source) {
  detail::ServerImpl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.serving) return base::Fail(i18n::New("httpserver: le serveur sert déjà"));
    s.serving = true;
  }
  auto [hard_ctx, hard_cancel] = base::WithCancel(base::Context::Background());
  s.hard_ctx = hard_ctx;
  s.hard_cancel = hard_cancel;
  s.watcher = std::make_unique<detail::HangupWatcher>();
  while (!ctx.Done()) {
    std::optional<AcceptedConn> c = source(ctx);
    if (!c) break;
    s.Reap();
    if (!c->fd.valid()) continue;
    if (s.opts.accept_peer && !s.opts.accept_peer(c->peer)) continue;
    s.Start(std::move(c->fd), c->peer);
  }
  s.StopAll();
  s.watcher.reset();
  {
    std::lock_guard lock(s.mu);
    s.serving = false;
  }
  return {};
}

#ifdef _WIN32
base::Result<Listener> ListenTCP(std::string_view host, int port) {
  WinsockStartup();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  std::string h(host);
  std::string p = std::to_string(port);
  addrinfo* res = nullptr;
  if (h.empty()) {
    hints.ai_family = AF_INET6;  // with IPV6_V6ONLY off: IPv4 peers too
  }
  int rc = ::getaddrinfo(h.empty() ? nullptr : h.c_str(), p.c_str(), &hints, &res);
  if (rc != 0 && h.empty()) {
    hints.ai_family = AF_INET;
    rc = ::getaddrinfo(nullptr, p.c_str(), &hints, &res);
  }
  if (rc != 0) {
    return base::Fail(i18n::Errorf("httpserver: adresse d'écoute %q : %s", h, ::gai_strerrorA(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(res, ::freeaddrinfo);
  base::Error last;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    SOCKET raw = WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0,
                            WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (raw == INVALID_SOCKET) {
      last = WsaError();
      continue;
    }
    base::Fd fd(base::sys::FdFromSocket(raw));
    // Exclusive: Windows' SO_REUSEADDR would let another program take the port over.
    DWORD one = 1, zero = 0;
    ::setsockopt(raw, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one),
                 sizeof one);
    if (ai->ai_family == AF_INET6 && h.empty()) {
      ::setsockopt(raw, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&zero),
                   sizeof zero);
    }
    if (::bind(raw, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0 ||
        ::listen(raw, SOMAXCONN) != 0) {
      last = WsaError();
      continue;
    }
    sockaddr_storage ss{};
    int len = sizeof ss;
    ::getsockname(raw, reinterpret_cast<sockaddr*>(&ss), &len);
    auto bound = PeerAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss));
    Listener l;
    l.fd = std::move(fd);
    l.port = bound ? bound->port : port;
    return l;
  }
  return base::Fail(i18n::Errorf("httpserver: écoute sur %q port %d : %w", h, port, last));
}

#else
base::Result<Listener> ListenTCP(std::string_view host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  std::string h(host);
  std::string p = std::to_string(port);
  addrinfo* res = nullptr;
  if (h.empty()) {
    hints.ai_family = AF_INET6;  // with IPV6_V6ONLY off: IPv4 peers too
  }
  int rc = ::getaddrinfo(h.empty() ? nullptr : h.c_str(), p.c_str(), &hints, &res);
  if (rc != 0 && h.empty()) {
    hints.ai_family = AF_INET;
    rc = ::getaddrinfo(nullptr, p.c_str(), &hints, &res);
  }
  if (rc != 0) {
    return base::Fail(i18n::Errorf("httpserver: adresse d'écoute %q : %s", h, ::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(res, ::freeaddrinfo);
  base::Error last;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    base::Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd.valid()) {
      last = base::Errno(errno);
      continue;
    }
    int one = 1, zero = 0;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6 && h.empty()) {
      ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
      last = base::Errno(errno);
      continue;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
    auto bound = PeerAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss));
    Listener l;
    l.fd = std::move(fd);
    l.port = bound ? bound->port : port;
    return l;
  }
  return base::Fail(i18n::Errorf("httpserver: écoute sur %q port %d : %w", h, port, last));
}

#endif

}  // namespace httpserver
