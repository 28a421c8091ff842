// The account-folder and access-list steps against a host that records every call.
#include "platform/accounts.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "base/file.h"
#include "base/path.h"
#include "i18n/i18n.h"
#include "testutil/testutil.h"

namespace platform {
namespace {

// A host whose answers are set by the test and which notes each call in order.
class RecordingHost final : public Host {
 public:
  // Each host call appends one text here, such as "token", "open <path>" or "close". Tests compare
  // the whole list, so a missing, extra or reordered call fails them.
  std::vector<std::string> steps;

  // Looked up by the folder ID's name, while the step records its GUID. A stored value may itself
  // be a failed Result, which is passed back as it is.
  std::map<std::string, base::Result<std::string>> known;  // by folder name; absent: fails
  std::map<std::string, std::string> env;
  std::map<std::string, Account> accounts;
  std::optional<std::string> token_sid;  // nullopt: the token cannot be read
  // Registry keys by path, each with its text values.
  std::map<std::string, std::map<std::string, std::string>> registry;
  // These are fixed error objects, so tests can check with base::Is that the same cause survives
  // inside a wrapped error.
  base::Error open_error = base::New("The system cannot find the file specified.");
  base::Error value_error = base::New("The system cannot find the file specified (value).");
  std::map<std::string, std::string> expansions;  // absent: the expansion fails
  base::Error expand_error = base::New("expansion refused");
  // By default the access list is present and holds "dacl", which then shows up in each "setacl
  // <path> dacl" step. Tests replace it with an empty optional or with a failure.
  base::Result<std::optional<AccessList>> acl = std::optional<AccessList>(AccessList{"dacl"});
  std::map<std::string, base::Error> acl_failures;  // by folder

  // The answer depends on the name, but the step records the GUID, which ties each step to one
  // known-folder ID.
  base::Result<std::string> KnownFolderPath(const KnownFolderID& id) override {
    steps.push_back("known " + std::string(id.guid));
    auto it = known.find(std::string(id.name));
    if (it == known.end()) return base::Fail(base::New("Element not found."));
    return it->second;
  }
  std::string Getenv(std::string_view name) override {
    steps.push_back("getenv " + std::string(name));
    auto it = env.find(std::string(name));
    return it == env.end() ? "" : it->second;
  }
  base::Result<Account> LookupAccount(std::string_view name) override {
    steps.push_back("lookup " + std::string(name));
    auto it = accounts.find(std::string(name));
    if (it == accounts.end()) {
      return base::Fail(base::New("No mapping between account names and security IDs was done."));
    }
    return it->second;
  }
  base::Result<std::string> TokenUserSID() override {
    steps.push_back("token");
    if (!token_sid) return base::Fail(base::New("Access is denied."));
    return *token_sid;
  }
  // The destructor records "close", so the step list shows where in DefaultPictures the key is
  // released compared with the value read and the expansion.
  class Key final : public RegistryKey {
   public:
    Key(RecordingHost& h, std::map<std::string, std::string> values)
        : h_(h), values_(std::move(values)) {}
    ~Key() override { h_.steps.push_back("close"); }
    // DefaultPictures only reads the key, so these writes fail if anything calls them.
    base::Result<void> SetString(std::string_view, std::string_view) override {
      return base::Fail(ErrUnsupported());
    }
    base::Result<void> DeleteValue(std::string_view) override {
      return base::Fail(ErrUnsupported());
    }
    base::Result<std::string> GetString(std::string_view name) override {
      h_.steps.push_back("value " + std::string(name));
      auto it = values_.find(std::string(name));
      if (it == values_.end()) return base::Fail(h_.value_error);
      return it->second;
    }

   private:
    // The key refers back to its host. It must be destroyed before the RecordingHost, which holds
    // in these tests because DefaultPictures drops the key before it returns.
    RecordingHost& h_;
    std::map<std::string, std::string> values_;
  };
  // Each opened key gets its own copy of the path's values. A path not in the registry map fails
  // with open_error and records no "close".
  base::Result<std::unique_ptr<RegistryKey>> OpenLocalMachineKey(std::string_view path) override {
    steps.push_back("open " + std::string(path));
    auto it = registry.find(std::string(path));
    if (it == registry.end()) return base::Fail(open_error);
    return std::make_unique<Key>(*this, it->second);
  }
  base::Result<std::string> ExpandEnvironment(std::string_view text) override {
    steps.push_back("expand " + std::string(text));
    auto it = expansions.find(std::string(text));
    if (it == expansions.end()) return base::Fail(expand_error);
    return it->second;
  }
  // The same acl comes back whatever the SDDL text is. The text is only recorded, so tests can
  // check which descriptor was asked for.
  base::Result<std::optional<AccessList>> AccessListOf(std::string_view sddl) override {
    steps.push_back("sddl " + std::string(sddl));
    return acl;
  }
  base::Result<void> SetProtectedAccessList(std::string_view path, const AccessList& a) override {
    steps.push_back("setacl " + std::string(path) + " " + a.data);
    auto it = acl_failures.find(std::string(path));
    if (it != acl_failures.end()) return base::Fail(it->second);
    return {};
  }
};

// Steps name folders by GUID, so the expected step lists are built from these strings.
const std::string kPicturesGUID(kFolderPictures.guid);
const std::string kProgramDataGUID(kFolderProgramData.guid);

// kProfileListKey ends in a backslash, so the SID is appended directly, the same way
// DefaultPictures builds its key path.
std::string ProfileKey(std::string_view sid) {
  return std::string(kProfileListKey) + std::string(sid);
}

TEST(DefaultPicturesTest, StepsAndOutcomes) {
  const std::string lea = "S-1-5-21-1-2-3-1001";
  const std::string tom = "S-1-5-21-1-2-3-1002";
  const std::string lea_profile = "%SystemDrive%\\Users\\lea";
  const std::string sys_profile = "%systemroot%\\system32\\config\\systemprofile";
  struct Case {
    std::string name;
    std::string sid;
    std::optional<std::string> token;
    // Stored under the name "Pictures". It is consulted only when the token SID equals the
    // requested SID and is not LocalSystem.
    std::optional<std::string> pictures;  // the own account's known folder; nullopt fails
    bool has_key = true;
    bool has_value = true;
    bool expands = true;
    std::string want;  // the folder, or the error text
    bool ok = true;
    std::vector<std::string> steps;
  };
  // "close" comes after "expand": the key stays open until DefaultPictures returns, not just until
  // its value has been read.
  auto registry_steps = [&](const std::string& sid, const std::string& profile) {
    return std::vector<std::string>{"open " + ProfileKey(sid), "value ProfileImagePath",
                                    "expand " + profile, "close"};
  };
  auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::string lea_pictures = base::JoinPath("C:\\Users\\lea", "Pictures");
  // In the LocalSystem case a Pictures known folder is set but never read, since its steps hold no
  // "known". In the empty-SID case no host call happens at all, because the check comes before the
  // token read.
  const Case cases[] = {
      {"own account: its known folder, even moved",
       lea,
       lea,
       "D:\\Photos de Léa",
       true,
       true,
       true,
       "D:\\Photos de Léa",
       true,
       {"token", "known " + kPicturesGUID}},
      {"own account, known folder fails", lea, lea, std::nullopt, true, true, true, lea_pictures,
       true, join({"token", "known " + kPicturesGUID}, registry_steps(lea, lea_profile))},
      {"own account, known folder empty", lea, lea, "", true, true, true, lea_pictures, true,
       join({"token", "known " + kPicturesGUID}, registry_steps(lea, lea_profile))},
      {"another account", lea, tom, "D:\\Photos de Tom", true, true, true, lea_pictures, true,
       join({"token"}, registry_steps(lea, lea_profile))},
      {"token unreadable counts as another account", lea, std::nullopt, "D:\\x", true, true, true,
       lea_pictures, true, join({"token"}, registry_steps(lea, lea_profile))},
      {"LocalSystem asking for itself reads the registry", std::string(kLocalSystemSID),
       std::string(kLocalSystemSID), "C:\\Windows\\system32\\config\\systemprofile\\Pictures", true,
       true, true, base::JoinPath("C:\\Windows\\system32\\config\\systemprofile", "Pictures"), true,
       join({"token"}, registry_steps(std::string(kLocalSystemSID), sys_profile))},
      {"never logged on",
       lea,
       tom,
       std::nullopt,
       false,
       true,
       true,
       "platform: profil de " + lea + " introuvable : The system cannot find the file specified.",
       false,
       {"token", "open " + ProfileKey(lea)}},
      {"no ProfileImagePath",
       lea,
       tom,
       std::nullopt,
       true,
       false,
       true,
       "The system cannot find the file specified (value).",
       false,
       {"token", "open " + ProfileKey(lea), "value ProfileImagePath", "close"}},
      {"expansion fails", lea, tom, std::nullopt, true, true, false, "expansion refused", false,
       join({"token"}, registry_steps(lea, lea_profile))},
      {"empty SID",
       "",
       lea,
       "D:\\x",
       true,
       true,
       true,
       "platform: utilisateur cible inconnu (quillbrook install --user)",
       false,
       {}},
  };
  // Each case gets a fresh host, so no steps or maps carry over from one case to the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingHost h;
    h.token_sid = c.token;
    if (c.pictures) h.known["Pictures"] = *c.pictures;
    if (c.has_key) {
      std::map<std::string, std::string> values;
      if (c.has_value)
        values["ProfileImagePath"] = c.sid == kLocalSystemSID ? sys_profile : lea_profile;
      h.registry[ProfileKey(c.sid)] = values;
    }
    // With expands false neither profile can be expanded, and ExpandEnvironment fails with
    // expand_error. DefaultPictures passes that error back without adding text.
    if (c.expands) {
      h.expansions[lea_profile] = "C:\\Users\\lea";
      h.expansions[sys_profile] = "C:\\Windows\\system32\\config\\systemprofile";
    }
    auto got = DefaultPictures(h, c.sid);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), c.want);
    }
    // Steps are checked on failure too, which proves DefaultPictures stops right after the step
    // that failed.
    EXPECT_EQ(h.steps, c.steps);
  }
}

TEST(DefaultPicturesTest, ErrorsKeepTheirCauseAndTranslate) {
  RecordingHost h;
  // The token is LocalSystem's and differs from the requested SID, so the registry is used. No key
  // is stored there, so the open fails with open_error.
  h.token_sid = "S-1-5-18";
  auto missing = DefaultPictures(h, "S-1-5-21-9");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), h.open_error));
  // The French message template is translated when localized, while the cause's text stays the
  // same.
  EXPECT_EQ(
      i18n::Localize("en", missing.error()),
      "platform: profile of S-1-5-21-9 not found: The system cannot find the file specified.");
  auto empty = DefaultPictures(h, "");
  EXPECT_EQ(i18n::Localize("de", empty.error()),
            "platform: Zielbenutzer unbekannt (quillbrook install --user)");
}

// full_name is the domain, a backslash and the account's own name, not the name that was looked
// up. Here "lea" gives "PC-SALON\\Lea".
TEST(LookupUserSIDTest, FullNameAndFailure) {
  RecordingHost h;
  h.accounts["lea"] = Account{"S-1-5-21-1-2-3-1001", "PC-SALON", "Lea"};
  auto found = LookupUserSID(h, "lea");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->sid, "S-1-5-21-1-2-3-1001");
  EXPECT_EQ(found->full_name, "PC-SALON\\Lea");
  auto missing = LookupUserSID(h, "bob \"x\"");
  ASSERT_FALSE(missing.has_value());
  // %q quotes the name and escapes its inner quotes, so bob "x" appears as "bob \"x\"".
  EXPECT_EQ(missing.error().text(),
            "utilisateur \"bob \\\"x\\\"\" introuvable : No mapping between account names and "
            "security IDs was done.");
  EXPECT_EQ(i18n::Localize("en", missing.error()),
            "user \"bob \\\"x\\\"\" not found: No mapping between account names and security IDs "
            "was done.");
  // Each LookupUserSID call makes one host lookup, whether it succeeds or not.
  EXPECT_EQ(h.steps, (std::vector<std::string>{"lookup lea", "lookup bob \"x\""}));
}

TEST(AccountsTest, CurrentUserAndSystem) {
  RecordingHost h;
  h.token_sid = "S-1-5-21-5";
  EXPECT_EQ(*CurrentUserSID(h), "S-1-5-21-5");
  h.token_sid.reset();
  EXPECT_FALSE(CurrentUserSID(h).has_value());
  EXPECT_TRUE(isSystem("S-1-5-18"));
  // The comparison is exact: case differs, or longer SIDs that start with LocalSystem's don't
  // count.
  EXPECT_FALSE(isSystem("s-1-5-18"));  // exact comparison
  EXPECT_FALSE(isSystem("S-1-5-18-1"));
  EXPECT_FALSE(isSystem(""));
}

TEST(DefaultPathsTest, ProgramDataSources) {
  struct Case {
    std::string name;
    std::optional<std::string> known;  // nullopt: the call fails
    std::string env;
    std::string want_base;  // "" for the error
    std::vector<std::string> steps;
  };
  const Case cases[] = {
      {"known folder",
       "C:\\ProgramData",
       "E:\\ignored",
       "C:\\ProgramData",
       {"known " + kProgramDataGUID}},
      {"known folder fails",
       std::nullopt,
       "D:\\PD",
       "D:\\PD",
       {"known " + kProgramDataGUID, "getenv ProgramData"}},
      {"known folder empty",
       "",
       "D:\\PD",
       "D:\\PD",
       {"known " + kProgramDataGUID, "getenv ProgramData"}},
      {"neither", std::nullopt, "", "", {"known " + kProgramDataGUID, "getenv ProgramData"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingHost h;
    // An empty known-folder answer is stored, so the "known folder empty" case succeeds but still
    // falls back to the variable.
    if (c.known) h.known["ProgramData"] = *c.known;
    if (!c.env.empty()) h.env["ProgramData"] = c.env;
    auto p = defaultPaths(h);
    // Steps are checked before the outcome. Getenv runs only when the known folder fails or is
    // empty.
    EXPECT_EQ(h.steps, c.steps);
    if (c.want_base.empty()) {
      ASSERT_FALSE(p.has_value());
      EXPECT_EQ(p.error().text(), "platform: dossier ProgramData introuvable");
      continue;
    }
    ASSERT_TRUE(p.has_value());
    std::string want = base::JoinPath(c.want_base, "QuillBrook");
    EXPECT_EQ(p->config, want);
    EXPECT_EQ(p->state, want);
    EXPECT_EQ(p->logs, base::JoinPath(want, "logs"));
    EXPECT_FALSE(p->override_dir);
  }
}

// state equals config, as defaultPaths sets it. That makes MkdirAll apply the list to the same
// folder twice.
Paths Under(const base::TempDir& dir, bool override_dir) {
  Paths p;
  p.config = dir.Join("QuillBrook");
  p.state = p.config;
  p.logs = dir.Join("QuillBrook/logs");
  p.override_dir = override_dir;
  return p;
}

// With override_dir true, MkdirAll makes no host call at all. The folders are still created, and
// on POSIX logs gets mode 0700.
TEST(MkdirAllTest, OverrideFoldersKeepTheirRights) {
  base::TempDir dir;
  RecordingHost h;
  Paths p = Under(dir, true);
  ASSERT_TRUE(p.MkdirAll(h).has_value());
  EXPECT_TRUE(h.steps.empty());
  if (!testutil::kWindows) {  // no modes there
    EXPECT_EQ(base::Stat(p.logs)->st_mode & 0777, 0700u);
  }
}

TEST(MkdirAllTest, MachineFoldersGetTheProtectedList) {
  base::TempDir dir;
  Paths p = Under(dir, false);
  // One SDDL conversion serves all three folders, which are then secured in the order config,
  // state, logs.
  const std::vector<std::string> want = {
      "sddl D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", "setacl " + p.config + " dacl",
      "setacl " + p.state + " dacl", "setacl " + p.logs + " dacl"};
  // The second round runs on folders that already exist and expects the same steps, so the list is
  // applied again on every run.
  for (int round = 0; round < 2; ++round) {  // folders that exist get the list again
    RecordingHost h;
    ASSERT_TRUE(p.MkdirAll(h).has_value());
    EXPECT_EQ(h.steps, want) << round;
  }
  if (!testutil::kWindows) {
    EXPECT_EQ(base::Stat(p.logs)->st_mode & 0777, 0700u);
  }
}

TEST(MkdirAllTest, Failures) {
  base::TempDir dir;
  Paths p = Under(dir, false);
  base::Error refused = base::New("Access is denied.");
  {
    RecordingHost h;
    // Only config fails. The expected two steps are the SDDL conversion and config's own setacl,
    // so state and logs are never touched.
    h.acl_failures[p.config] = refused;
    auto r = p.MkdirAll(h);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "platform: droits de " + p.config + " : Access is denied.");
    EXPECT_TRUE(base::Is(r.error(), refused));
    EXPECT_EQ(h.steps.size(), 2u);  // later folders keep their old lists
  }
  {
    RecordingHost h;
    // The conversion succeeds but yields no list. This becomes a Windows error with the
    // object-not-found code and its system text. Only the "sddl" step is recorded.
    h.acl = std::optional<AccessList>();  // a descriptor without an access list
    auto r = p.MkdirAll(h);
    ASSERT_FALSE(r.has_value());
    const auto* code = base::As<WindowsError>(r.error());
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(code->code, kErrorObjectNotFound);
    EXPECT_EQ(r.error().text(), "The object identifier does not represent a valid object.");
    EXPECT_EQ(h.steps.size(), 1u);
  }
  {
    RecordingHost h;
    base::Error bad = base::New("The security ID structure is invalid.");
    // A failed conversion is returned as the very same error, without a "droits de" prefix.
    h.acl = base::Fail(bad);
    auto r = p.MkdirAll(h);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), bad);  // unchanged
  }
  {
    // A folder that cannot be created: the error as it came, nothing later is done.
    ASSERT_TRUE(base::WriteFile(dir.Join("file"), "x").has_value());
    Paths blocked;
    // config lies under a regular file, so creating it fails with ENOTDIR.
    blocked.config = dir.Join("file/QuillBrook");
    blocked.state = blocked.config;
    // logs lies outside the blocked path. Its absence afterwards shows that folder creation stops
    // at the first failure.
    blocked.logs = dir.Join("other/logs");
    RecordingHost h;
    auto r = blocked.MkdirAll(h);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(base::ErrnoOf(r.error()), ENOTDIR);
    EXPECT_FALSE(base::Exists(dir.Join("other")));
    // No steps means the folders are created before the access list is asked for, so a creation
    // failure never reaches the host.
    EXPECT_TRUE(h.steps.empty());
  }
}

}  // namespace
}  // namespace platform
