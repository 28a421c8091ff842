// A bare TCP client for tests that must control every byte a server receives
// (slow headers, broken bodies, pipelining) or see every byte it sends.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/file.h"

namespace httpserver::testing {

class RawConn {
 public:
  // Connects to ip:port (IPv4 or IPv6 literal), from `source` when given.
  static std::optional<RawConn> Dial(const std::string& ip, int port,
                                     const std::string& source = "");

  bool Send(std::string_view data);
  void ShutdownWrite();
  // Everything that arrives until the peer closes or `timeout` passes.
  std::string ReadAll(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // What arrives until `needle` has been seen (included), the peer closes or time runs out.
  std::string ReadUntil(std::string_view needle,
                        std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // True when the peer closes (or resets) the connection within timeout; bytes that
  // arrive meanwhile are kept in received().
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  const std::string& received() const { return got_; }
  int fd() const { return fd_.get(); }

 private:
  explicit RawConn(base::Fd fd) : fd_(std::move(fd)) {}
  // One read with a timeout: >0 bytes, 0 at the end, -1 on timeout or error.
  int ReadSome(std::chrono::milliseconds timeout);

  base::Fd fd_;
  std::string got_;
  bool closed_ = false;
};

}  // namespace httpserver::testing
