#include "version/version.h"

#include "base/format.h"

namespace version {

namespace {
Settings& Current() {
  static Settings s{QB_COMMIT, QB_SERIAL, QB_UPDATE_BASE_URL, QB_VERIFY_KEY, QB_UPDATE_PERIOD};
  return s;
}
}  // namespace

const Settings& Build() {
  return Current();
}

std::string_view OS() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

std::string_view Arch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__arm__)
  return "arm";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

std::string String() {
  return base::Sprintf("%s %s (%s/%s)", "quillbrook", Commit(), OS(), Arch());
}

ScopedOverride::ScopedOverride(Settings s) : saved_(Current()) {
  Current() = std::move(s);
}
ScopedOverride::~ScopedOverride() {
  Current() = std::move(saved_);
}

}  // namespace version
