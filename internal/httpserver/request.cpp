// Request targets and queries, parsed with Boost.URL.
#include "httpserver/request.h"

#include <boost/url/encoding_opts.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>

#include <algorithm>

#include "base/strings.h"
#include "i18n/i18n.h"

namespace httpserver {

namespace {

const base::Error& ErrBadTarget() {
  static const base::Error e = i18n::New("httpserver: cible de requête invalide");
  return e;
}

// Bytes that may stand unescaped in a request target under RFC 3986.
bool AllowedInTarget(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '%':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
    case '/':
    case '?':
      return true;
    default:
      return false;
  }
}

// Control bytes and the space: a target that holds one is refused, not escaped.
bool RefusedInTarget(unsigned char c) {
  return c < 0x21 || c == 0x7f;
}

// Clients send bytes such as "|", "{" or raw UTF-8 unescaped, which the strict grammar
// refuses; they are escaped first so such targets read as they were meant. Control
// bytes are refused outright. out is in itself when nothing needs an escape (most
// targets), else the escaped text, kept in scratch.
bool EscapeLenient(std::string_view in, std::string& scratch, std::string_view& out) {
  bool needs = false;
  for (unsigned char c : in) {
    if (RefusedInTarget(c)) return false;
    needs = needs || !AllowedInTarget(c);
  }
  if (!needs) {
    out = in;
    return true;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  scratch.clear();
  scratch.reserve(in.size() + 16);
  for (unsigned char c : in) {
    if (AllowedInTarget(c)) {
      scratch.push_back(static_cast<char>(c));
    } else {
      scratch.push_back('%');
      scratch.push_back(kHex[c >> 4]);
      scratch.push_back(kHex[c & 15]);
    }
  }
  out = scratch;
  return true;
}

bool Decode(std::string_view s, std::string& out) {
  std::string scratch;
  std::string_view escaped;
  if (!EscapeLenient(s, scratch, escaped)) return false;
  // Most keys and values hold nothing to decode: taken as they are.
  if (escaped.find_first_of("%+") == std::string_view::npos) {
    out.assign(escaped);
    return true;
  }
  auto pct = boost::urls::make_pct_string_view(escaped);
  if (!pct) return false;
  out = pct->decode(boost::urls::encoding_opts(/*space_as_plus=*/true));
  return true;
}

}  // namespace

Request::Request() : body_(std::make_unique<base::StringReader>("")) {}
Request::~Request() = default;
Request::Request(Request&&) noexcept = default;
Request& Request::operator=(Request&&) noexcept = default;

base::Result<Request> Request::Make(std::string_view method, std::string_view target,
                                    std::string body) {
  Request r;
  r.method = std::string(method);
  QB_RETURN_IF_ERROR(r.SetTarget(target));
  if (r.host.empty()) r.host = "example.com";
  r.header.Set("Host", r.host);
  r.remote_addr = "192.0.2.1:1234";
  r.content_length = static_cast<int64_t>(body.size());
  r.body_ = std::make_unique<base::StringReader>(std::move(body));
  return r;
}

void Request::set_body(std::unique_ptr<base::Reader> body) {
  body_ = body ? std::move(body) : std::make_unique<base::StringReader>("");
}

base::Result<void> Request::SetTarget(std::string_view t) {
  // The query is kept as sent and decoded pair by pair later, so that one bad pair
  // does not make the whole request unreadable.
  size_t q = t.find('?');
  std::string_view before = t.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
  std::string scratch;
  std::string_view escaped;
  if (before.empty() || !EscapeLenient(before, scratch, escaped) ||
      std::ranges::any_of(query, [](unsigned char c) { return RefusedInTarget(c); })) {
    return base::Fail(ErrBadTarget());
  }
  auto u = escaped.front() == '/' ? boost::urls::parse_origin_form(escaped)
                                  : boost::urls::parse_absolute_uri(escaped);
  if (!u) return base::Fail(ErrBadTarget());
  std::string raw(u->encoded_path());
  if (raw.empty()) raw = "/";
  if (raw.front() != '/') return base::Fail(ErrBadTarget());
  auto pct = boost::urls::make_pct_string_view(raw);
  if (!pct) return base::Fail(ErrBadTarget());
  target = std::string(t);
  path = pct->decode();
  raw_path = std::move(raw);
  raw_query = std::string(query);
  if (u->has_authority()) host = std::string(u->encoded_host_and_port());
  query_parsed_ = false;
  query_.clear();
  return {};
}

std::string Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_values_) {
    if (k == name) return v;
  }
  return {};
}

void Request::SetPathValue(std::string name, std::string value) {
  for (auto& [k, v] : path_values_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  path_values_.emplace_back(std::move(name), std::move(value));
}

const std::vector<std::pair<std::string, std::string>>& Request::Query() const {
  if (query_parsed_) return query_;
  query_parsed_ = true;
  std::string_view rest = raw_query;
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto [k, v, found] = base::Cut(pair, "=");
    std::string key, value;
    if (!Decode(k, key) || !Decode(v, value)) continue;
    query_.emplace_back(std::move(key), std::move(value));
  }
  return query_;
}

std::string Request::QueryValue(std::string_view key) const {
  for (const auto& [k, v] : Query()) {
    if (k == key) return v;
  }
  return {};
}

bool Request::HasQuery(std::string_view key) const {
  for (const auto& kv : Query()) {
    if (kv.first == key) return true;
  }
  return false;
}

}  // namespace httpserver
