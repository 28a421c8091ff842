// The relay link file: owner-only JSON replaced whole by an atomic write, each change
// serialised within the process by a mutex and between processes by flock.
#include "relay/links.h"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/path.h"
#include "base/sys.h"
#include "i18n/i18n.h"
#include "relay/detail/json.h"

namespace relay {

const base::Error& ErrBadURL() {
  static const base::Error e = i18n::New("adresse du relais invalide (https:// obligatoire)");
  return e;
}

std::string_view DefaultURL() {
  return QB_RELAY_URL;
}

std::string Link::Key() const {
  return Profile.empty() ? "a:" + AccountID : "p:" + Profile;
}

namespace {

// The list as read: a file that is missing or holds null is written back as null.
struct Stored {
  std::vector<Link> links;
  bool null = true;
};

base::Json Encode(const Stored& s) {
  if (s.null) return nullptr;
  base::Json arr = base::Json::array();
  for (const Link& l : s.links) {
    base::Json j;
    j["url"] = l.URL;
    j["account_id"] = l.AccountID;
    j["agent_token"] = l.Token;
    j["device_id"] = l.DeviceID;
    j["linked_at"] = l.LinkedAt.FormatRFC3339Nano();
    detail::SetIfNotEmpty(j, "profile", l.Profile);
    detail::SetIfNotEmpty(j, "email", l.Email);
    detail::SetIfNotEmpty(j, "claim", l.Claim);
    if (!l.ClaimExpires.IsZero()) j["claim_expires"] = l.ClaimExpires.FormatRFC3339Nano();
    if (!l.Revoke.empty()) j["revoke"] = l.Revoke;
    arr.push_back(std::move(j));
  }
  return arr;
}

base::Result<Stored> Decode(std::string_view text) {
  QB_ASSIGN_OR_RETURN(base::Json j, base::ParseJSON(text));
  Stored s;
  if (j.is_null()) return s;
  if (!j.is_array())
    return base::Fail(
        base::Errorf("json: cannot unmarshal %s into a list of links", std::string(j.type_name())));
  s.null = false;
  for (const auto& e : j) {
    Link l;
    QB_RETURN_IF_ERROR(
        detail::DecodeObject(e, [&](const base::JsonFields& f) -> base::Result<void> {
          QB_RETURN_IF_ERROR(f.Str("url", l.URL));
          QB_RETURN_IF_ERROR(f.Str("account_id", l.AccountID));
          QB_RETURN_IF_ERROR(f.Str("agent_token", l.Token));
          QB_RETURN_IF_ERROR(f.Str("device_id", l.DeviceID));
          QB_RETURN_IF_ERROR(f.Time("linked_at", l.LinkedAt));
          QB_RETURN_IF_ERROR(f.Str("profile", l.Profile));
          QB_RETURN_IF_ERROR(f.Str("email", l.Email));
          QB_RETURN_IF_ERROR(f.Str("claim", l.Claim));
          QB_RETURN_IF_ERROR(f.Time("claim_expires", l.ClaimExpires));
          return f.Strings("revoke", l.Revoke);
        }));
    s.links.push_back(std::move(l));
  }
  return s;
}

base::Result<Stored> Load(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) {
    if (base::IsNotExist(data.error())) return Stored{};
    return base::Fail(data.error());
  }
  auto s = Decode(*data);
  if (!s) return base::Fail(i18n::Errorf("relais : liaisons illisibles : %w", s.error()));
  return s;
}

base::Result<void> Save(const std::string& path, const Stored& s) {
  QB_RETURN_IF_ERROR(base::MkdirAll(base::DirName(path), 0700));
  return base::WriteFileAtomic(path, base::DumpJSON(Encode(s), 2), {.mode = 0600, .sync = true});
}

// An exclusive advisory lock held until destroyed; the kernel drops it when the
// process dies, so a killed writer never leaves the file locked.
base::Result<base::Fd> LockFile(const std::string& path) {
  QB_RETURN_IF_ERROR(base::MkdirAll(base::DirName(path), 0700));
  QB_ASSIGN_OR_RETURN(base::Fd fd, base::OpenFile(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600));
  while (base::sys::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return base::Fail(base::PathError("flock", path, errno));
  }
  return fd;
}

// Temporary siblings of the atomic write ("." + name + ".tmp-" + random) that a
// writer killed mid-save left behind; each holds a copy of the tokens. Called under
// the file lock, when no other writer can be using one.
void RemoveStaleTemporaries(const std::string& path) {
  std::string dir = base::DirName(path);
  std::string prefix = "." + base::BaseName(path) + ".tmp-";
  auto entries = base::ReadDir(dir);
  if (!entries) return;
  for (const auto& e : *entries)
    if (e.name.starts_with(prefix) && e.is_regular())
      (void)base::Remove(base::JoinPath(dir, e.name));
}

}  // namespace

Links::Links(std::string path) : path_(std::move(path)) {}

std::shared_ptr<Links> OpenLinks(std::string_view path) {
  return std::make_shared<Links>(std::string(path));
}

base::Result<std::vector<Link>> Links::List() const {
  std::lock_guard lock(mu_);
  QB_ASSIGN_OR_RETURN(Stored s, Load(path_));
  return std::move(s.links);
}

base::Result<std::optional<Link>> Links::Profile(std::string_view profile) const {
  QB_ASSIGN_OR_RETURN(auto links, List());
  for (auto& l : links)
    if (l.Profile == profile) return std::optional<Link>(std::move(l));
  return std::optional<Link>();
}

base::Result<void> Links::Change(const Edit& edit) {
  std::lock_guard lock(mu_);
  QB_ASSIGN_OR_RETURN(base::Fd held, LockFile(path_ + ".lock"));
  RemoveStaleTemporaries(path_);
  QB_ASSIGN_OR_RETURN(Stored s, Load(path_));
  if (!edit(s.links)) return {};
  // An edit that writes keeps a list read as null only when it stayed empty.
  if (!s.links.empty()) s.null = false;
  return Save(path_, s);
}

base::Result<void> Links::Put(const Link& link) {
  return Change([&](std::vector<Link>& links) {
    std::string key = link.Key();
    std::erase_if(links, [&](const Link& l) {
      return l.Key() == key || (!link.AccountID.empty() && l.AccountID == link.AccountID);
    });
    links.push_back(link);
    return true;
  });
}

base::Result<void> Links::Update(const Link& link, const std::function<void(Link&)>& change) {
  return Change([&](std::vector<Link>& links) {
    std::string key = link.Key();
    auto it =
        std::find_if(links.begin(), links.end(), [&](const Link& l) { return l.Key() == key; });
    if (it == links.end()) return false;
    change(*it);
    return true;
  });
}

base::Result<void> Links::RemoveProfile(std::string_view profile) {
  return Change([&](std::vector<Link>& links) {
    std::erase_if(links, [&](const Link& l) { return l.Profile == profile; });
    return true;
  });
}

base::Result<void> Links::Remove(std::string_view account_id) {
  return Change([&](std::vector<Link>& links) {
    return std::erase_if(links, [&](const Link& l) { return l.AccountID == account_id; }) > 0;
  });
}

base::Result<std::string> CheckURL(std::string_view text) {
  if (text.empty()) return std::string(DefaultURL());
  std::string_view scheme, rest;
  bool allowed = false;
  if (text.starts_with("https://")) {
    scheme = "https://";
    rest = text.substr(8);
    allowed = true;
  } else if (text.starts_with("http://")) {
    // Plain HTTP only to this computer (a relay run for development or tests).
    scheme = "http://";
    rest = text.substr(7);
    std::string_view host = rest;
    if (host.ends_with('/')) host.remove_suffix(1);
    if (host.find(':') != std::string_view::npos && !host.ends_with(']'))
      host = host.substr(0, host.rfind(':'));
    allowed = host == "127.0.0.1" || host == "localhost" || host == "[::1]";
  } else {
    return base::Fail(ErrBadURL());
  }
  if (rest.ends_with('/')) rest.remove_suffix(1);
  if (!allowed || rest.empty() || rest.find_first_of("/@?#\\ ") != std::string_view::npos)
    return base::Fail(ErrBadURL());
  return std::string(scheme) + std::string(rest);
}

}  // namespace relay
