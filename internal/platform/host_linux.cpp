// The host interface on Linux: the password database stands in for the account lookup
// and the registry's profile list, the home folder for the Pictures known folder, and
// owner-only modes for protected access lists.
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "platform/accounts.h"
#include "platform/host.h"

namespace platform {
namespace {

struct PasswdEntry {
  uid_t uid = 0;
  std::string name;
  std::string home;
};

// One password-database lookup through the reentrant call, growing its buffer as asked.
// nullopt when there is no such account.
template <class Lookup>
base::Result<std::optional<PasswdEntry>> FindPasswd(Lookup lookup) {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 1024);
  for (;;) {
    struct passwd pw;
    struct passwd* found = nullptr;
    int rc = lookup(&pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // These codes mean "not found" for some name services.
    if (rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM) {
      if (!found) return std::nullopt;
      return PasswdEntry{found->pw_uid, found->pw_name ? found->pw_name : "",
                         found->pw_dir ? found->pw_dir : ""};
    }
    return base::Fail(base::Errorf("user: lookup: %w", base::Errno(rc)));
  }
}

base::Result<std::optional<PasswdEntry>> ByName(const std::string& name) {
  return FindPasswd([&](struct passwd* pw, char* b, size_t n, struct passwd** out) {
    return ::getpwnam_r(name.c_str(), pw, b, n, out);
  });
}

base::Result<std::optional<PasswdEntry>> ByUID(uid_t uid) {
  return FindPasswd([&](struct passwd* pw, char* b, size_t n, struct passwd** out) {
    return ::getpwuid_r(uid, pw, b, n, out);
  });
}

std::string HostName() {
  char host[256] = {0};
  if (::gethostname(host, sizeof host - 1) != 0) return "";
  return host;
}

// A SID of this stand-in: a user id in decimal, nothing else.
std::optional<uid_t> ParseUID(std::string_view sid) {
  if (sid.empty() || sid.size() > 10) return std::nullopt;
  for (char c : sid) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t v = 0;
  if (!base::ParseInt64(sid, v) || v > static_cast<int64_t>(static_cast<uid_t>(-1)) - 1) {
    return std::nullopt;
  }
  return static_cast<uid_t>(v);
}

// A profile-list entry: the account's home folder is its profile folder.
class ProfileKey final : public RegistryKey {
 public:
  explicit ProfileKey(std::string home) : home_(std::move(home)) {}
  base::Result<void> SetString(std::string_view, std::string_view) override {
    return base::Fail(ErrUnsupported());
  }
  base::Result<void> DeleteValue(std::string_view) override { return base::Fail(ErrUnsupported()); }
  base::Result<std::string> GetString(std::string_view name) override {
    if (name != "ProfileImagePath" || home_.empty()) return base::Fail(base::Errno(ENOENT));
    return home_;
  }

 private:
  std::string home_;
};

class LinuxHost final : public Host {
 public:
  base::Result<std::string> KnownFolderPath(const KnownFolderID& id) override {
    if (id.guid != kFolderPictures.guid) return base::Fail(ErrUnsupported());
    QB_ASSIGN_OR_RETURN(auto me, ByUID(::geteuid()));
    if (!me || me->home.empty()) return base::Fail(ErrUnsupported());
    return base::JoinPath(me->home, "Pictures");
  }

  std::string Getenv(std::string_view name) override {
    const char* v = std::getenv(std::string(name).c_str());
    return v ? v : "";
  }

  base::Result<Account> LookupAccount(std::string_view name) override {
    std::string host = HostName();
    std::string_view account = name;
    if (size_t slash = name.rfind('\\'); slash != std::string_view::npos) {
      // Only this machine's accounts exist here.
      std::string_view domain = name.substr(0, slash);
      account = name.substr(slash + 1);
      if (domain != "." && !base::EqualFold(domain, host)) return Unknown(name);
    }
    if (account.empty()) return Unknown(name);
    QB_ASSIGN_OR_RETURN(auto entry, ByName(std::string(account)));
    if (!entry) return Unknown(name);
    return Account{std::to_string(entry->uid), host, entry->name};
  }

  base::Result<std::string> TokenUserSID() override { return std::to_string(::geteuid()); }

  base::Result<std::unique_ptr<RegistryKey>> OpenLocalMachineKey(std::string_view path) override {
    if (!path.starts_with(kProfileListKey)) return base::Fail(ErrUnsupported());
    auto uid = ParseUID(path.substr(kProfileListKey.size()));
    if (!uid) return base::Fail(base::Errno(ENOENT));
    QB_ASSIGN_OR_RETURN(auto entry, ByUID(*uid));
    if (!entry) return base::Fail(base::Errno(ENOENT));
    return std::make_unique<ProfileKey>(entry->home);
  }

  base::Result<std::string> ExpandEnvironment(std::string_view text) override {
    // As Windows does it: a defined %NAME% is replaced, anything else stays as written.
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
      size_t open = text.find('%', i);
      if (open == std::string_view::npos) break;
      size_t close = text.find('%', open + 1);
      if (close == std::string_view::npos) break;
      out.append(text.substr(i, open - i));
      std::string_view var = text.substr(open + 1, close - open - 1);
      const char* v = var.empty() ? nullptr : std::getenv(std::string(var).c_str());
      if (v) {
        out += v;
        i = close + 1;
      } else {
        out += '%';
        out.append(var);
        i = close;  // the closing '%' may open the next reference
      }
    }
    out.append(text.substr(i));
    return out;
  }

  base::Result<std::optional<AccessList>> AccessListOf(std::string_view sddl) override {
    if (sddl.find("D:") == std::string_view::npos) return std::optional<AccessList>();
    return std::optional<AccessList>(AccessList{std::string(sddl)});
  }

  base::Result<void> SetProtectedAccessList(std::string_view path, const AccessList&) override {
    // The service runs as root: the owner alone stands for the system account and the
    // administrators.
    return base::Chmod(path, 0700);
  }

 private:
  static std::unexpected<base::Error> Unknown(std::string_view name) {
    return base::Fail(base::Errorf("user: unknown user %s", name));
  }
};

}  // namespace

Host& SystemHost() {
  static LinuxHost host;
  return host;
}

}  // namespace platform
