// The outgoing HTTP client on libcurl. Each request runs on a pooled (multi, easy)
// pair driven from the caller's thread: the multi loop gives cancellation (a context
// wakes the poll), per-phase time-outs checked between rounds, and a body that is
// pulled from the socket only as fast as the caller reads it.
#include "httpclient/client.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>

#include <boost/url/parse.hpp>

#include "base/format.h"
#include "base/strings.h"
#include "httpclient/proxy.h"

namespace httpclient {

// Each sentinel error is built once, on the first call, by a function-local static, so every later
// call returns the same object.
const base::Error& ErrConnectTimeout() {
  static const base::Error e = base::New("i/o timeout");
  return e;
}
const base::Error& ErrTLSHandshakeTimeout() {
  static const base::Error e = base::New("net/http: TLS handshake timeout");
  return e;
}
const base::Error& ErrResponseHeaderTimeout() {
  static const base::Error e = base::New("net/http: timeout awaiting response headers");
  return e;
}
const base::Error& ErrClientTimeout() {
  static const base::Error e = base::New("Client.Timeout exceeded");
  return e;
}
const base::Error& ErrIdleReadTimeout() {
  static const base::Error e = base::New("net/http: no byte of the body in time");
  return e;
}

// ---- headers -----------------------------------------------------------------

void Headers::Add(std::string name, std::string value) {
  // Appends without looking for an existing field, so repeated names are kept in the order they
  // were added.
  fields_.push_back({std::move(name), std::move(value)});
}

void Headers::Set(std::string name, std::string value) {
  // Removes every field whose name matches without regard to ASCII case, then appends, so the new
  // field always ends up last.
  std::erase_if(fields_, [&](const Field& f) { return base::AsciiEqualFold(f.name, name); });
  Add(std::move(name), std::move(value));
}

std::string Headers::Get(std::string_view name) const {
  // Returns the first case-insensitive match. A missing field and an empty value both give "", and
  // only Has tells them apart.
  for (const auto& f : fields_)
    if (base::AsciiEqualFold(f.name, name)) return f.value;
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return base::AsciiEqualFold(f.name, name); });
}

// ---- helpers -----------------------------------------------------------------

std::string RedactURL(std::string_view url) {
  // Without a scheme the text is taken as starting with its authority ("u:p@host/x").
  auto scheme_end = url.find("://");
  size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  auto at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

// Reads in chunks of at most 32 KiB until n bytes are held or the reader returns 0. A shorter
// result therefore means end of input, n of zero returns "" without reading, and a read error
// discards what was gathered.
base::Result<std::string> ReadAtMost(base::Reader& r, size_t n) {
  std::string out;
  char buf[32768];
  while (out.size() < n) {
    size_t want = std::min(sizeof buf, n - out.size());
    QB_ASSIGN_OR_RETURN(size_t got, r.Read(std::span<char>(buf, want)));
    if (got == 0) break;
    out.append(buf, got);
  }
  return out;
}

namespace {

using Clock = std::chrono::steady_clock;

// Bytes held ahead of the reader before curl is told to wait.
constexpr size_t kHighWater = 64 * 1024;

// Runs curl_global_init once per process; C++ initialises the static local at most once, even when
// Clients are created from several threads.
void GlobalInit() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

bool IsTokenChar(char c) {
  // Control bytes, space, DEL and non-ASCII bytes are refused, and so are the listed separators;
  // what remains is the set of characters allowed in a method or header name.
  if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7f) return false;
  return std::string_view("\"(),/:;<=>?@[\\]{}").find(c) == std::string_view::npos;
}

bool ValidToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar);
}

bool ValidFieldValue(std::string_view v) {
  // CR, LF and NUL are refused so that a value cannot end the header line or inject another one.
  return std::none_of(v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n' || c == 0; });
}

// Go's name for the operation in an error: "Get", "Post", "Delete".
std::string Op(std::string_view method) {
  // Every letter after the first is lowercased, so "DELETE" becomes "Delete"; a lowercase method
  // stays as given.
  if (method.empty()) return "Get";
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i)
    if (op[i] >= 'A' && op[i] <= 'Z') op[i] = static_cast<char>(op[i] - 'A' + 'a');
  return op;
}

long Seconds(base::Duration d) {
  // Truncates to whole seconds but never goes below 1, so 500 ms gives 1 and 90 s gives 90; curl
  // takes these options as whole seconds.
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return static_cast<long>(std::max<int64_t>(s, 1));
}

// The proxy address in the form curl wants: a scheme it understands and a port
// always written (curl's own default port differs from Go's).
base::Result<std::string> CurlProxy(std::string_view proxy) {
  auto u = boost::urls::parse_uri(proxy);
  if (!u) return base::Fail(base::Errorf("invalid proxy address %q", RedactURL(proxy)));
  std::string scheme = base::AsciiLower(u->scheme());
  std::string port = u->has_port() && !u->port().empty() ? std::string(u->port()) : "";
  if (scheme == "socks5") {
    scheme = "socks5h";  // the proxy resolves the name, as Go's SOCKS dialer does
    if (port.empty()) port = "1080";
  } else if (scheme == "https") {
    if (port.empty()) port = "443";
  } else if (scheme == "http") {
    if (port.empty()) port = "80";
  } else {
    return base::Fail(base::Errorf("proxy: unknown scheme: %s", scheme));
  }
  std::string out = scheme + "://";
  if (u->has_userinfo()) out += std::string(u->encoded_userinfo()) + "@";
  out += std::string(u->encoded_host());
  return out + ":" + port;
}

}  // namespace

namespace detail {

// One reusable pair: the multi handle owns the connection cache the easy handle's
// transfers leave behind, so a later request to the same server reuses the socket.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::string key;  // scheme, host, port and proxy of the last request
  Clock::time_point idle_since;
  // MAXCONNECTS of 1 lets the multi handle keep at most one cached connection, the one the slot's
  // last request used.
  Slot() : multi(curl_multi_init()), easy(curl_easy_init()) {
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
  }
  ~Slot() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
};

struct Pool {
  Options opts;
  std::mutex mu;
  std::deque<std::unique_ptr<Slot>> idle;  // oldest first

  explicit Pool(Options o) : opts(std::move(o)) {}

  // The idle list is oldest first, so expired slots can only sit at the front, and popping stops
  // at the first one that is still fresh. A zero or negative idle_conn_timeout keeps slots
  // indefinitely.
  void DropExpired(Clock::time_point now) {
    if (opts.idle_conn_timeout <= base::Duration::zero()) return;
    while (!idle.empty() && now - idle.front()->idle_since > opts.idle_conn_timeout)
      idle.pop_front();
  }

  std::unique_ptr<Slot> Acquire(const std::string& key) {
    std::unique_ptr<Slot> s;
    {
      std::lock_guard lock(mu);
      DropExpired(Clock::now());
      // Searches newest first, so the most recently used slot for the key is reused; erasing
      // through std::next(it).base() turns the reverse iterator into the forward position of the
      // same element.
      auto it = std::find_if(idle.rbegin(), idle.rend(), [&](auto& p) { return p->key == key; });
      if (it != idle.rend()) {
        s = std::move(*it);
        idle.erase(std::next(it).base());
      }
    }
    // With no idle slot for the key a fresh pair is made; if either curl handle failed to
    // initialise, the caller gets nullptr.
    if (!s) s = std::make_unique<Slot>();
    if (!s->multi || !s->easy) return nullptr;
    s->key = key;
    return s;
  }

  void Release(std::unique_ptr<Slot> s) {
    std::unique_ptr<Slot> dropped;  // closed outside the lock
    std::lock_guard lock(mu);
    s->idle_since = Clock::now();
    DropExpired(s->idle_since);
    // With max_idle_conns at zero or below nothing is kept, and the slot is destroyed when the
    // function returns.
    if (opts.max_idle_conns <= 0) return;
    idle.push_back(std::move(s));
    // Beyond the limit the oldest slot is evicted. It is moved into dropped, which was declared
    // before the lock, so its curl handles are cleaned up after the mutex is released.
    if (static_cast<int>(idle.size()) > opts.max_idle_conns) {
      dropped = std::move(idle.front());
      idle.pop_front();
    }
  }
};

// State of one request from start to end of body, shared with curl through the callback user
// pointers; Client::Do fills it in and Response takes ownership once headers arrive.
struct Transfer {
  std::shared_ptr<Pool> pool;
  std::unique_ptr<Slot> slot;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  bool added = false;
  curl_slist* header_list = nullptr;
  base::Context ctx;
  // Registers a wake-up of the multi handle when the context is done, so a poll in progress
  // returns early.
  std::optional<base::OnDone> wake;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string op, shown_url, connect_addr;

  // Request body.
  std::string body;
  size_t body_pos = 0;
  base::Reader* body_reader = nullptr;
  // -1 means the body size is unknown and the body is sent chunked; otherwise it is the declared
  // size that body_sent is held to.
  int64_t content_length = -1;
  int64_t body_sent = 0;
  base::Error body_err;

  // Progress.
  Clock::time_point start;
  std::vector<std::pair<int, ino_t>> sockets;     // opened for this request, with their identity
  std::optional<Clock::time_point> connected_at;  // TCP (to the server or the proxy) is up
  bool ready = false;  // connected (TLS included) and about to send the request
  bool written = false;
  Clock::time_point written_at;

  // Response.
  int status = 0;
  Headers headers;
  bool headers_done = false;
  std::string data;
  size_t data_pos = 0;
  bool paused = false;
  bool done = false;
  // The idle limit of the body runs from the later of the last byte and the moment
  // the caller began to wait with nothing buffered.
  Clock::time_point last_byte_at;
  std::optional<Clock::time_point> waiting_since;
  CURLcode result = CURLE_OK;
  base::Error fail;  // set once: our own reason to stop (cancellation, time-out)

  // wake is dropped first so a late cancellation cannot wake a multi handle that is handed on. The
  // easy handle is removed and reset before release, because its options still point at this
  // Transfer and its header list.
  ~Transfer() {
    wake.reset();
    if (added) curl_multi_remove_handle(multi, easy);
    if (header_list) curl_slist_free_all(header_list);
    if (slot) {
      curl_easy_reset(easy);
      pool->Release(std::move(slot));
    }
  }

  // Records only the first moment the request was fully sent; the response header limit counts
  // from there.
  void MarkWritten() {
    if (!written) {
      written = true;
      written_at = Clock::now();
    }
  }

  static size_t OnWrite(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    // At 64 KiB of unread data curl is told to pause, and it offers the same bytes again after
    // curl_easy_pause resumes. Response::Read clears paused and does the resume.
    if (t->data.size() - t->data_pos >= kHighWater) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    // Once the reader has taken everything, the buffer is emptied rather than grown, so it holds
    // only unread bytes.
    if (t->data_pos == t->data.size()) {
      t->data.clear();
      t->data_pos = 0;
    }
    t->data.append(p, size * n);
    if (size * n > 0) t->last_byte_at = Clock::now();
    return size * n;
  }

  // Fills in status and fields from the raw header lines curl delivers; headers_done is what ends
  // the loop in Client::Do.
  static size_t OnHeader(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    std::string_view line(p, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
      line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new response (after a 1xx): its own status and fields.
      t->headers = Headers();
      auto sp = line.find(' ');
      int code = 0;
      if (sp != std::string_view::npos) {
        // Reads the three characters after the first space as digits: "HTTP/1.1 200 OK" gives 200.
        // Any non-digit drives code negative, and the status is then left at 0.
        for (char c : line.substr(sp + 1, 3))
          code = (c >= '0' && c <= '9') ? code * 10 + (c - '0') : -1000;
      }
      t->status = code > 0 ? code : 0;
    } else if (line.empty()) {
      // A blank line after a 1xx status only ends the interim block; headers count as done only
      // after a final status of 200 or more.
      if (t->status >= 200) t->headers_done = true;
    } else if (line.front() != ' ' && line.front() != '\t') {
      auto c = base::Cut(line, ":");
      if (c.found)
        t->headers.Add(std::string(base::Trim(c.before, " \t")),
                       std::string(base::Trim(c.after, " \t")));
    }
    return size * n;
  }

  // Feeds curl the request body, either from the in-memory string or from the caller's reader.
  // Both paths mark the request written once the last byte is handed over, or at once if the body
  // is empty.
  static size_t OnRead(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    size_t room = size * n;
    if (!t->body_reader) {
      size_t k = std::min(room, t->body.size() - t->body_pos);
      std::memcpy(p, t->body.data() + t->body_pos, k);
      t->body_pos += k;
      if (t->body_pos == t->body.size()) t->MarkWritten();
      return k;
    }
    // A declared length caps what is taken from the reader, so bytes beyond content_length are
    // never read.
    if (t->content_length >= 0)
      room = static_cast<size_t>(
          std::min<int64_t>(static_cast<int64_t>(room), t->content_length - t->body_sent));
    if (room == 0) {
      t->MarkWritten();
      return 0;
    }
    auto r = t->body_reader->Read(std::span<char>(p, room));
    if (!r) {
      t->body_err = r.error();
      return CURL_READFUNC_ABORT;
    }
    if (*r == 0) {
      // A reader that ends early is an error. For example, content_length 10 with 6 bytes read
      // gives "ContentLength=10 with Body length 6", and curl then aborts the transfer.
      if (t->content_length >= 0 && t->body_sent < t->content_length) {
        t->body_err = base::Errorf("http: ContentLength=%d with Body length %d", t->content_length,
                                   t->body_sent);
        return CURL_READFUNC_ABORT;
      }
      t->MarkWritten();
      return 0;
    }
    t->body_sent += static_cast<int64_t>(*r);
    if (t->content_length >= 0 && t->body_sent == t->content_length) t->MarkWritten();
    return *r;
  }

  // Only sockets of the kind curl uses for connections are recorded, each with its inode, for
  // ObserveConnect to check later.
  static int OnSocket(void* ud, curl_socket_t fd, curlsocktype purpose) {
    auto* t = static_cast<Transfer*>(ud);
    struct stat st;
    if (purpose == CURLSOCKTYPE_IPCXN && ::fstat(fd, &st) == 0)
      t->sockets.push_back({fd, st.st_ino});
    return CURL_SOCKOPT_OK;
  }

  // curl's own connect time covers the TLS handshake too, so the end of the TCP
  // connect is seen on the sockets themselves (the inode guards against a number
  // reused after a close).
  void ObserveConnect() {
    if (connected_at || ready) return;
    for (auto [fd, ino] : sockets) {
      struct stat st;
      sockaddr_storage peer;
      socklen_t len = sizeof peer;
      if (::fstat(fd, &st) == 0 && st.st_ino == ino &&
          ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
        connected_at = Clock::now();
        return;
      }
    }
  }

  // Called once the connection, including TLS, is ready and just before the request goes out. A
  // request with no body to send counts as written right away, which starts the response header
  // limit.
  static int OnPrereq(void* ud, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(ud);
    t->ready = true;
    if (t->body_reader ? t->content_length == 0 : t->body.empty()) t->MarkWritten();
    return CURL_PREREQFUNC_OK;
  }

  // The failure curl reported, as a cause.
  base::Error CurlCause(CURLcode code) const {
    // For an abort or read error started by OnRead, the reader's own error is reported instead of
    // curl's text.
    if (code == CURLE_ABORTED_BY_CALLBACK || code == CURLE_READ_ERROR) {
      if (body_err) return body_err;
    }
    if (code == CURLE_PARTIAL_FILE) return base::ErrUnexpectedEOF();
    // curl's detailed message in errbuf is preferred, with the generic text for the code as a
    // fallback.
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    return base::New(text);
  }

  void CollectDone() {
    int left = 0;
    // Drains every queued message; only the completion of this transfer's easy handle sets done
    // and result.
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == easy) {
        done = true;
        result = m->data.result;
      }
    }
  }

  base::Result<void> Perform() {
    int running = 0;
    // One non-blocking round of curl work; it may run any of the callbacks before it returns. A
    // multi error becomes fail, so later CheckStop calls keep returning it.
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      fail = base::New(curl_multi_strerror(mc));
      return base::Fail(fail);
    }
    CollectDone();
    return {};
  }

  // The next limit that applies now, and the error it gives when passed.
  std::optional<std::pair<Clock::time_point, base::Error>> NextLimit() const {
    // The overall timeout counts from start in every phase. The phase limits apply in order:
    // connect until TCP is up, then TLS handshake until ready, then response headers once the
    // request is written, then idle reading while the caller waits on the body. Example: timeout
    // 30 s and connect_timeout 5 s give the 5 s connect error as the limit while connecting. A
    // zero or negative option disables its limit.
    const Options& o = pool->opts;
    std::optional<std::pair<Clock::time_point, base::Error>> best;
    auto consider = [&](Clock::time_point at, const base::Error& e) {
      if (!best || at < best->first) best = {at, e};
    };
    if (o.timeout > base::Duration::zero()) consider(start + o.timeout, ErrClientTimeout());
    if (done) return best;
    // After the headers only the idle limit can apply, and only while a Read is waiting with
    // nothing buffered.
    if (headers_done) {
      if (o.idle_read_timeout > base::Duration::zero() && waiting_since)
        consider(std::max(*waiting_since, last_byte_at) + o.idle_read_timeout,
                 ErrIdleReadTimeout());
      return best;
    }
    if (!ready) {
      if (!connected_at) {
        if (o.connect_timeout > base::Duration::zero())
          consider(start + o.connect_timeout,
                   base::Errorf("dial tcp %s: %w", connect_addr, ErrConnectTimeout()));
      } else if (o.tls_handshake_timeout > base::Duration::zero()) {
        consider(*connected_at + o.tls_handshake_timeout, ErrTLSHandshakeTimeout());
      }
    } else if (written && o.response_header_timeout > base::Duration::zero()) {
      consider(written_at + o.response_header_timeout, ErrResponseHeaderTimeout());
    }
    return best;
  }

  // Once fail is set it is returned on every later call. Cancellation is checked before the time
  // limits, so a cancelled context reports ctx.Err() even when a limit has also passed.
  base::Result<void> CheckStop() {
    if (fail) return base::Fail(fail);
    ObserveConnect();
    if (ctx.Done()) {
      fail = ctx.Err();
      return base::Fail(fail);
    }
    if (auto lim = NextLimit(); lim && Clock::now() >= lim->first) {
      fail = lim->second;
      return base::Fail(fail);
    }
    return {};
  }

  // Waits for the network, a cancellation or the next limit.
  base::Result<void> Wait() {
    QB_RETURN_IF_ERROR(CheckStop());
    int ms = 1000;  // phases change without a wake-up (connect done): look again soon
    if (auto lim = NextLimit()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(lim->first - Clock::now());
      // One millisecond is added because the cast truncates: 2.7 ms left gives 2, so the poll
      // waits 3 and wakes after the limit rather than just before it.
      ms = static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, ms));
    }
    // The poll returns on socket activity, on the context's wake-up or when the time runs out;
    // CheckStop then sees what changed.
    curl_multi_poll(multi, nullptr, 0, ms, nullptr);
    return CheckStop();
  }
};

}  // namespace detail

// ---- client ------------------------------------------------------------------

Client::Client(Options opts) : pool_(std::make_shared<detail::Pool>(std::move(opts))) {
  // Makes sure libcurl is initialised for the process before any handle is created.
  GlobalInit();
}

Client::~Client() = default;

const Options& Client::options() const {
  return pool_->opts;
}

base::Result<std::unique_ptr<Response>> Client::Get(const base::Context& ctx,
                                                    std::string url) const {
  Request r;
  r.url = std::move(url);
  return Do(ctx, std::move(r));
}

// Validates the request, resolves the proxy, takes a pooled slot for the target and configures the
// easy handle. It then drives curl until the response headers arrive or the transfer ends; the
// returned Response owns the transfer and pulls the body on demand.
base::Result<std::unique_ptr<Response>> Client::Do(const base::Context& ctx, Request req) const {
  const Options& o = pool_->opts;
  std::string method = req.method.empty() ? "GET" : req.method;
  std::string op = Op(method);
  std::string shown = RedactURL(req.url);
  auto fail = [&](const base::Error& cause) {
    return base::Fail(base::Errorf("%s %q: %w", op, shown, cause));
  };

  if (!ValidToken(method)) return base::Fail(base::Errorf("net/http: invalid method %q", method));
  auto u = boost::urls::parse_uri(req.url);
  if (!u) return base::Fail(base::Errorf("parse %q: invalid URL", shown));
  std::string scheme = base::AsciiLower(u->scheme());
  if (scheme != "http" && scheme != "https")
    return fail(base::Errorf("unsupported protocol scheme %q", std::string(u->scheme())));
  if (u->encoded_host().empty()) return fail(base::New("http: no Host in request URL"));
  for (const auto& f : req.headers.fields()) {
    if (!ValidToken(f.name))
      return base::Fail(base::Errorf("net/http: invalid header field name %q", f.name));
    if (!ValidFieldValue(f.value))
      return base::Fail(base::Errorf("net/http: invalid header field value for %q", f.name));
  }

  std::string proxy;
  {
    // A custom proxy function takes precedence over the environment; an empty result means a
    // direct connection.
    auto p = o.proxy ? o.proxy(req.url) : ProxyFromEnvironment(req.url);
    if (!p) return fail(base::Errorf("proxyconnect: %w", p.error()));
    if (!p->empty()) {
      auto cp = CurlProxy(*p);
      if (!cp) return fail(cp.error());
      proxy = *cp;
    }
  }
  std::string port = u->has_port() && !u->port().empty() ? std::string(u->port())
                     : scheme == "https"                 ? "443"
                                                         : "80";
  std::string target = std::string(u->encoded_host()) + ":" + port;

  auto slot = pool_->Acquire(scheme + "://" + target + "|" + proxy);
  if (!slot) return fail(base::New("curl: out of memory"));
  auto t = std::make_unique<detail::Transfer>();
  t->pool = pool_;
  t->easy = slot->easy;
  t->multi = slot->multi;
  t->slot = std::move(slot);
  t->ctx = ctx;
  t->op = op;
  t->shown_url = shown;
  t->connect_addr = proxy.empty() ? target : RedactURL(proxy);

  // POST, PUT and PATCH always go through the body path, so even an empty one is sent with a
  // declared size of zero.
  bool has_body = !req.body.empty() || req.body_reader || method == "POST" || method == "PUT" ||
                  method == "PATCH";
  t->body = std::move(req.body);
  t->body_reader = req.body_reader;
  t->content_length = req.body_reader ? req.content_length : static_cast<int64_t>(t->body.size());

  // Fields curl would add on its own and Go does not send.
  Headers h = std::move(req.headers);
  std::vector<std::string> lines;
  for (const auto& f : h.fields())
    lines.push_back(f.value.empty() ? f.name + ";" : f.name + ": " + f.value);
  // A bare "Accept:" or "Expect:" removes the header curl would otherwise add; the caller's own
  // field is kept when present.
  if (!h.Has("Accept")) lines.push_back("Accept:");
  if (!h.Has("Expect")) lines.push_back("Expect:");
  // Removes the form content type curl would otherwise add to a body.
  if (has_body && !h.Has("Content-Type")) lines.push_back("Content-Type:");
  // An unknown length (-1) is sent chunked; curl also receives -1 as the POST field size below.
  if (has_body && t->content_length < 0) lines.push_back("Transfer-Encoding: chunked");
  for (const auto& l : lines) {
    curl_slist* next = curl_slist_append(t->header_list, l.c_str());
    if (!next) return fail(base::New("curl: out of memory"));
    t->header_list = next;
  }

  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Redirects are not followed; a 3xx response comes back to the caller as it is.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // The body is handed over exactly as received, without decompression.
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 65536L);
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());  // "" also stops curl reading the env
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  // Keeps the proxy's CONNECT reply out of OnHeader, so only the server's response is parsed.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!o.ca_file.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, o.ca_file.c_str());
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, o.ca_file.c_str());
  }
  if (o.keep_alive > base::Duration::zero()) {
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, Seconds(o.keep_alive));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, Seconds(o.keep_alive));
  }
  // curl will not reuse a cached connection idle for longer than this, matching the pool's own
  // expiry of idle slots.
  if (o.idle_conn_timeout > base::Duration::zero())
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, Seconds(o.idle_conn_timeout));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &detail::Transfer::OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &detail::Transfer::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &detail::Transfer::OnSocket);
  curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, t.get());
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &detail::Transfer::OnPrereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get());
  if (has_body) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->content_length));
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &detail::Transfer::OnRead);
    curl_easy_setopt(e, CURLOPT_READDATA, t.get());
    // Any method other than POST is still sent through the POST body machinery, but with its own
    // verb on the request line.
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  // A context already done stops the request before it is added to curl.
  if (ctx.Done()) return fail(ctx.Err());
  // Every time limit counts from here, just before the transfer starts.
  t->start = Clock::now();
  if (curl_multi_add_handle(t->multi, e) != CURLM_OK) return fail(base::New("curl: cannot start"));
  t->added = true;
  CURLM* m = t->multi;
  // The wake-up is registered only after the handle is added, so a cancellation from then on
  // interrupts the poll.
  t->wake.emplace(ctx, [m] { curl_multi_wakeup(m); });

  while (true) {
    if (!t->Perform()) return fail(t->fail);
    if (t->headers_done) break;
    if (t->done) {
      if (t->result != CURLE_OK) return fail(t->CurlCause(t->result));
      // A transfer that finished cleanly with no status line parsed is reported as a malformed
      // response.
      if (t->status == 0) return fail(base::New("malformed HTTP response"));
      break;  // a complete answer without a body
    }
    if (!t->Wait()) return fail(t->fail);
  }
  return std::unique_ptr<Response>(new Response(std::move(t)));
}

// ---- response ----------------------------------------------------------------

Response::Response(std::unique_ptr<detail::Transfer> t) : t_(std::move(t)) {
  // Status and fields are copied out of the transfer. A Content-Length that is missing, unparsable
  // or negative leaves content_length_ as the class initialises it.
  status_ = t_->status;
  headers_ = t_->headers;
  int64_t n = 0;
  std::string cl = headers_.Get("Content-Length");
  if (!cl.empty() && base::ParseInt64(cl, n) && n >= 0) content_length_ = n;
}

Response::~Response() = default;

base::Result<size_t> Response::Read(std::span<char> buf) {
  detail::Transfer& t = *t_;
  // An empty buffer returns 0 at once, without checking for cancellation or limits.
  if (buf.empty()) return size_t{0};
  while (true) {
    // Checked before each chunk too, so a body that never pauses still honours a
    // cancellation and the overall limit.
    QB_RETURN_IF_ERROR(t.CheckStop());
    if (t.data_pos < t.data.size()) {
      size_t n = std::min(buf.size(), t.data.size() - t.data_pos);
      std::memcpy(buf.data(), t.data.data() + t.data_pos, n);
      t.data_pos += n;
      // Delivering bytes ends any wait, so the idle limit restarts the next time the buffer runs
      // dry.
      t.waiting_since.reset();
      return n;
    }
    // End of body: 0 if curl finished cleanly, otherwise curl's failure as an error, and the same
    // on every later call.
    if (t.done) {
      if (t.result == CURLE_OK) return size_t{0};
      return base::Fail(t.CurlCause(t.result));
    }
    if (t.paused) {
      t.paused = false;
      curl_easy_pause(t.easy, CURLPAUSE_CONT);  // hands the held bytes to OnWrite again
      continue;
    }
    // Runs curl for more data; if that yields neither bytes nor completion, the moment the caller
    // began waiting is recorded before blocking in Wait.
    QB_RETURN_IF_ERROR(t.Perform());
    if (t.data_pos < t.data.size() || t.done) continue;
    if (!t.waiting_since) t.waiting_since = Clock::now();
    QB_RETURN_IF_ERROR(t.Wait());
  }
}

}  // namespace httpclient
