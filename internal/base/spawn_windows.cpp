#include <thread>

#include "base/spawn.h"
#include "base/sys.h"

namespace base {

// Windows has no poll on pipes: one reader thread per pipe.
void DrainPipes(int out_fd, int err_fd, std::string& out, std::string& err) {
  auto drain = [](int fd, std::string& dst) {
    char buf[65536];
    while (true) {
      ssize_t n = sys::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      dst.append(buf, static_cast<size_t>(n));
    }
    sys::close(fd);
  };
  std::thread t(drain, err_fd, std::ref(err));
  drain(out_fd, out);
  t.join();
}

}  // namespace base
