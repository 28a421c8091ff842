// Choice of the outgoing proxy from the environment, with the rules that Go's
// net/http applies to HTTP_PROXY, HTTPS_PROXY and NO_PROXY, so that an agent behaves
// the same behind a corporate proxy whichever way it was started.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace httpclient {

struct ProxyConfig {
  std::string http_proxy;   // proxy for http:// requests
  std::string https_proxy;  // proxy for https:// requests
  std::string no_proxy;     // comma-separated hosts, domains, IPs and CIDRs to reach directly
  bool cgi = false;         // running as a CGI program: HTTP_PROXY may come from a request header

  // HTTP_PROXY or http_proxy, HTTPS_PROXY or https_proxy, NO_PROXY or no_proxy (the
  // first one that is not empty), and REQUEST_METHOD for the CGI case.
  static ProxyConfig FromEnvironment();

  // The proxy address for a request address: "" to connect directly (no proxy set,
  // a host that NO_PROXY names, "localhost" or a loopback address), an error for an
  // HTTP_PROXY in a CGI environment. A proxy written "host:port" gets "http://".
  base::Result<std::string> ProxyFor(std::string_view url) const;
};

// ProxyConfig::FromEnvironment().ProxyFor(url): the environment is read at each call.
base::Result<std::string> ProxyFromEnvironment(std::string_view url);

}  // namespace httpclient
