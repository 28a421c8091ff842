// Status texts and the plain replies shared by every handler.
#include "httpserver/response.h"

#include "base/path.h"
#include "base/strings.h"

namespace httpserver {

// Covers the registered codes one by one. Any other value, such as 299 or a negative number, gets
// an empty phrase, and Redirect then puts that empty phrase into its link text.
std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

// The Error is a function-local static built on the first call, so every call returns the same
// object.
const base::Error& ErrBodyNotAllowed() {
  static const base::Error e =
      base::New("http: request method or response status code does not allow body");
  return e;
}

const base::Error& ErrContentLength() {
  static const base::Error e = base::New("http: wrote more than the declared Content-Length");
  return e;
}

// Headers are changed before WriteHeader because the writer accepts header changes only until the
// status is sent. If a status was already written, WriteHeader ignores this code and the text
// follows whatever was sent before.
void Error(ResponseWriter& w, std::string_view text, int code) {
  Headers& h = w.header();
  // A length set for the reply that failed would not match this text.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  std::string body(text);
  body.push_back('\n');
  (void)w.Write(body);
}

void NotFound(ResponseWriter& w) {
  Error(w, "404 page not found", 404);
}

// Works byte by byte, so UTF-8 sequences pass through untouched. For example, a<"b' becomes
// a&lt;&#34;b&#39;.
std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int code) {
  std::string loc(url);
  // A relative reference without scheme is made absolute against the request path, as
  // an old client would otherwise resolve it against the wrong folder.
  bool has_scheme = false;
  if (size_t colon = loc.find(':'); colon != std::string::npos) {
    has_scheme = loc.find('/') == std::string::npos || colon < loc.find('/');
  }
  // Resolution uses the directory of the request path. For path "/a/b" and url "../d/?x=1", the
  // query "?x=1" is split off first so cleaning never touches it. "/a/../d/" then cleans to "/d",
  // the trailing slash is restored and the query is appended, giving "/d/?x=1".
  if (!has_scheme && (loc.empty() || loc.front() != '/')) {
    std::string old = r.path.empty() ? "/" : r.path;
    std::string dir = old.substr(0, old.rfind('/') + 1);
    std::string query;
    if (size_t q = loc.find('?'); q != std::string::npos) {
      query = loc.substr(q);
      loc.resize(q);
    }
    // Cleaning drops a trailing slash, so it is remembered here and put back afterwards.
    bool trailing = !loc.empty() && loc.back() == '/';
    loc = base::CleanPath(dir + loc);
    if (trailing && loc.back() != '/') loc.push_back('/');
    loc += query;
  }
  Headers& h = w.header();
  h.Set("Location", loc);
  // HEAD gets the same Content-Type as GET but no body, because a HEAD reply carries no body
  // bytes.
  if (r.method == "GET" || r.method == "HEAD") h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(code);
  if (r.method == "GET") {
    (void)w.Write("<a href=\"" + HTMLEscape(loc) + "\">" + std::string(StatusText(code)) +
                  "</a>.\n\n");
  }
}

// Only the first status sticks, as with the writer contract.
void ResponseRecorder::WriteHeader(int status) {
  if (status_ == 0) status_ = status;
}

// A write before any status counts as an implicit 200, and a recorded write never fails.
base::Result<void> ResponseRecorder::Write(std::string_view data) {
  if (status_ == 0) status_ = 200;
  body_.append(data);
  return {};
}

}  // namespace httpserver
