// The DSM CGI: DSM's web server runs `quillbrook dsm-cgi` once per browser request to
// the package's page. It learns the signed-in DSM account from DSM's own login check
// and forwards the request, with the account in identity headers and the front's
// secret, to the DSM front inside the running agent, streaming both ways.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/io.h"
#include "httpserver/request.h"
#include "httpserver/response.h"

namespace agent {

// The browser's cookie that keeps its DSM SynoToken between requests.
inline constexpr std::string_view kSynoTokenCookie = "quillbrook_synotoken";

// The request DSM's web server hands over in the CGI variables of this process's
// environment, its body read from `body` (standard input) up to CONTENT_LENGTH.
base::Result<httpserver::Request> cgiRequest(base::Reader& body);

// Writes a response in CGI form ("Status:" line, header fields, blank line, body) to
// out, each piece as it comes.
class cgiResponse final : public httpserver::ResponseWriter {
 public:
  explicit cgiResponse(base::Writer& out) : out_(out) {}
  httpserver::Headers& header() override { return header_; }
  void WriteHeader(int status) override;
  int status() const override { return status_; }
  base::Result<void> Write(std::string_view data) override;
  // Writes the head of a response that wrote nothing; the first write failure, if any.
  base::Result<void> finish();

 private:
  base::Writer& out_;
  httpserver::Headers header_;
  int status_ = 0;
  base::Error failed_;
};

// 1 to 128 characters from A-Z, a-z, 0-9, ".", "_" and "-".
bool synoTokenValid(std::string_view token);

// The lines that explain one request on the diagnostic page; every run of 16 or more
// token-like characters is masked.
class dsmTrace {
 public:
  void add(std::string_view format, std::span<const base::Arg> args);
  template <class... A>
  void add(std::string_view format, const A&... args) {
    const base::Arg list[] = {base::Arg(args)...};
    add(format, std::span<const base::Arg>(list));
  }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};
// s with every run of 16 or more of A-Z a-z 0-9 _ - . + / = replaced by "…(masqué)".
std::string dsmMask(std::string_view s);

struct dsmRunResult {
  std::string account;
  std::string out, err;
  base::Error error;
};
// Runs a DSM program without arguments, with this process's environment followed by
// the extra entries; account is its output trimmed when it ran well and that is one
// plain name.
dsmRunResult runDSM(std::string_view program, const std::vector<std::string>& extraEnv);

// The DSM account of the request, empty when DSM knows none.
std::string dsmCurrentUser(const httpserver::Request& r, std::string_view token, dsmTrace& trace);

// One CGI request.
void dsmCGI(httpserver::ResponseWriter& w, httpserver::Request& r);

// The hidden command `dsm-cgi`.
int cmdDSMCGI(const std::vector<std::string>& args, base::Writer& out, base::Writer& err);

}  // namespace agent
