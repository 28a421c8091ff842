// The bare TCP test client.
#include "httpserver/testing/raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace httpserver::testing {

namespace {

bool Fill(const std::string& ip, int port, sockaddr_storage& ss, socklen_t& len) {
  std::memset(&ss, 0, sizeof ss);
  auto* in = reinterpret_cast<sockaddr_in*>(&ss);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, ip.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *in;
    return true;
  }
  if (::inet_pton(AF_INET6, ip.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *in6;
    return true;
  }
  return false;
}

}  // namespace

std::optional<RawConn> RawConn::Dial(const std::string& ip, int port, const std::string& source) {
  sockaddr_storage ss;
  socklen_t len;
  if (!Fill(ip, port, ss, len)) return std::nullopt;
  base::Fd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::nullopt;
  if (!source.empty()) {
    sockaddr_storage src;
    socklen_t slen;
    if (!Fill(source, 0, src, slen)) return std::nullopt;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&src), slen) != 0) return std::nullopt;
  }
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return std::nullopt;
  return RawConn(std::move(fd));
}

bool RawConn::Send(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void RawConn::ShutdownWrite() {
  ::shutdown(fd_.get(), SHUT_WR);
}

int RawConn::ReadSome(std::chrono::milliseconds timeout) {
  if (closed_) return 0;
  pollfd p{fd_.get(), POLLIN, 0};
  int rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
  if (rc <= 0) return -1;
  char buf[65536];
  ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
  if (n <= 0) {
    closed_ = true;  // end of stream, or a reset
    return 0;
  }
  got_.append(buf, static_cast<size_t>(n));
  return static_cast<int>(n);
}

std::string RawConn::ReadAll(std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!closed_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ReadSome(left) < 0) break;
  }
  return got_;
}

std::string RawConn::ReadUntil(std::string_view needle, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!closed_ && got_.find(needle) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ReadSome(left) < 0) break;
  }
  return got_;
}

bool RawConn::WaitClosed(std::chrono::milliseconds timeout) {
  ReadAll(timeout);
  return closed_;
}

}  // namespace httpserver::testing
