// The secret stores against real files, and the protected store against a recording
// stand-in for the system's data protection.
#include "secrets/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "i18n/i18n.h"
#include "platform/host.h"
#include "testutil/testutil.h"

namespace secrets {
namespace {

// Permission bits in octal as the stat program prints them, e.g. "600"; tests that use it first
// require that program.
std::string Mode(const std::string& path) {
  auto r = testutil::Run({"stat", "-c", "%a", path});
  return std::string(base::TrimSpace(r.out));
}

// Entry names of the folder, used to show that a write left no temporary sibling behind.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  auto entries = base::ReadDir(dir);
  for (const auto& e : *entries)
    out.push_back(e.name);
  return out;
}

TEST(FileStoreTest, SaveLoadReplaceDelete) {
  QB_REQUIRE_PROGRAM("stat");
  base::TempDir dir;
  std::string folder = dir.Join("a/b");
  File f(base::JoinPath(folder, "keys.json"));
  // Before anything is written, the missing file is reported as ErrNoStoredKey rather than as a
  // read error.
  EXPECT_TRUE(base::Is(f.Load().error(), ErrNoStoredKey()));
  EXPECT_TRUE(f.Delete().has_value());  // nothing to delete is no error

  // With a zero mask, the modes seen below come from the store's own 0700 and 0600 alone.
  mode_t old = umask(0);  // the modes must not depend on the caller's mask
  auto saved = f.Save("first");
  umask(old);
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
#ifndef _WIN32  // Windows rights are access lists, not mode bits
  EXPECT_EQ(Mode(folder), "700");
  // The intermediate folder made on the way is 0700 too, not just the last one.
  EXPECT_EQ(Mode(dir.Join("a")), "700");
  EXPECT_EQ(Mode(f.path()), "600");
#endif
  EXPECT_EQ(*f.Load(), "first");

  // Twelve bytes with a NUL inside, given by length so the string does not stop at the NUL: the
  // store keeps binary data whole.
  ASSERT_TRUE(f.Save(std::string("second\0bytes", 12)).has_value());
  EXPECT_EQ(*f.Load(), std::string("second\0bytes", 12));
  // After a replace only the key file remains in the folder.
  EXPECT_EQ(Names(folder), std::vector<std::string>{"keys.json"});

  ASSERT_TRUE(f.Delete().has_value());
  EXPECT_FALSE(base::Exists(f.path()));
  EXPECT_TRUE(base::Is(f.Load().error(), ErrNoStoredKey()));
  EXPECT_NE(f.String().find(f.path()), std::string::npos);
}

// A folder where the file should be: the read fails with EISDIR, and that must not be mistaken for
// a missing key.
TEST(FileStoreTest, OtherReadFailuresAreNotMissingKeys) {
  base::TempDir dir;
  ASSERT_TRUE(base::MkdirAll(dir.Join("keys.json")).has_value());
  auto r = File(dir.Join("keys.json")).Load();
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(base::Is(r.error(), ErrNoStoredKey()));
  EXPECT_EQ(base::ErrnoOf(r.error()), EISDIR);
}

TEST(WriteFileAtomicTest, PlantedFilesNeverCaptureTheSecret) {
  QB_REQUIRE_PROGRAM("stat");
  base::TempDir dir;
  std::string path = dir.Join("keys.json");
  // Someone who can write the folder plants a link where a fixed temporary name would
  // be, and leaves the target file open to everyone.
  std::string trap = dir.Join("trap");
  ASSERT_TRUE(base::WriteFile(trap, "", 0666).has_value());
  // A link at path plus ".tmp", the name a fixed temporary scheme would pick; the test is skipped
  // where links cannot be made.
  QB_SYMLINK_OR_SKIP(trap, path + ".tmp");
  // An old key file readable by everyone.
  ASSERT_TRUE(base::WriteFile(path, "old", 0644).has_value());

  ASSERT_TRUE(writeFileAtomic(path, "secret").has_value());
  // The trap is still empty: the secret never went through the link.
  EXPECT_EQ(*base::ReadFile(trap), "");
  EXPECT_EQ(*base::ReadFile(path), "secret");
#ifndef _WIN32  // Windows rights are access lists, not mode bits
  // The new file is 0600 although the old one was 0644, because a fresh file is renamed into place
  // rather than the old one rewritten.
  EXPECT_EQ(Mode(path), "600");
#endif
  auto st = base::Lstat(path);
  // Lstat does not follow links, so this shows the path ends as a regular file, not a link.
  EXPECT_TRUE(S_ISREG(st->st_mode));
}

TEST(WriteFileAtomicTest, FailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
  base::TempDir dir;
  // The target is a folder that holds something: the rename over it fails.
  std::string path = dir.Join("keys.json");
  // A folder with something inside, so the final rename over it fails.
  ASSERT_TRUE(base::MkdirAll(base::JoinPath(path, "inside")).has_value());
  auto r = writeFileAtomic(path, "secret");
  ASSERT_FALSE(r.has_value());
  // The old folder and its contents are untouched by the failed write.
  EXPECT_TRUE(base::Exists(base::JoinPath(path, "inside")));
  // No temporary file is left beside the target.
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"keys.json"});

  // A parent that cannot be made: the error as it came.
  ASSERT_TRUE(base::WriteFile(dir.Join("file"), "x").has_value());
  // "file" is a regular file, so making its "sub" folder fails with ENOTDIR, passed through
  // unwrapped.
  auto blocked = writeFileAtomic(dir.Join("file/sub/keys.json"), "secret");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(base::ErrnoOf(blocked.error()), ENOTDIR);
}

// Data protection bound to one account: a blob made for another account, or with
// another entropy, does not open.
class RecordingProtector final : public DataProtector {
 public:
  // Blobs look like "blob:" account ":" hex entropy ":" base64 data, so only the same account with
  // the same entropy can read one back.
  explicit RecordingProtector(std::string account) : account_(std::move(account)) {}
  std::vector<std::string> calls;
  // An empty error is treated as unset and Protect succeeds.
  base::Error protect_error;  // set: Protect fails with it
  // The one error returned for every refused blob, so tests can find it inside the store's
  // wrapper.
  const base::Error bad_key = base::New("Key not valid for use in specified state.");

  base::Result<std::string> Protect(std::string_view data, std::string_view description,
                                    std::string_view entropy, uint32_t flags) override {
    // The flags are printed as an integer, so the no-prompt flag shows as "1" in the recorded
    // call.
    calls.push_back(base::Sprintf("protect %s %s %d", std::string(description),
                                  std::string(entropy), static_cast<int64_t>(flags)));
    if (protect_error) return base::Fail(protect_error);
    return "blob:" + account_ + ":" + base::HexEncode(entropy) + ":" + base::Base64Encode(data);
  }
  base::Result<std::string> Unprotect(std::string_view blob, std::string_view entropy,
                                      uint32_t flags) override {
    calls.push_back(
        base::Sprintf("unprotect %s %d", std::string(entropy), static_cast<int64_t>(flags)));
    std::string prefix = "blob:" + account_ + ":" + base::HexEncode(entropy) + ":";
    // A blob from another account or made with another entropy fails here, e.g.
    // "blob:Administrateur:" against "blob:SYSTEM:".
    if (!blob.starts_with(prefix)) return base::Fail(bad_key);
    auto plain = base::Base64Decode(blob.substr(prefix.size()));
    // A blob with the right prefix but a damaged body, such as one ending in "!!", fails base64
    // decoding and gets the same error.
    if (!plain) return base::Fail(bad_key);
    return *plain;
  }

 private:
  std::string account_;
};

// The text DPAPI::Load builds, with the cause's text where the wrapped error goes.
std::string DecryptFailure(const std::string& path, const std::string& cause) {
  return "secrets: DPAPI ne peut pas déchiffrer " + path +
         " (clé d'un autre compte ? le service tourne sous SYSTEM) : " + cause;
}

TEST(DPAPIStoreTest, RoundTripBoundToTheAccount) {
  QB_REQUIRE_PROGRAM("stat");
  base::TempDir dir;
  RecordingProtector system("SYSTEM");
  DPAPI store(dir.Join("conf/keys.dpapi"), &system);
  EXPECT_TRUE(base::Is(store.Load().error(), ErrNoStoredKey()));
  // File::Load fails first, so Unprotect is never reached for a missing file.
  EXPECT_TRUE(system.calls.empty());  // a missing file is never decrypted

  ASSERT_TRUE(store.Save("{\"agent_id\":\"x\"}").has_value());
  // Exactly one encryption, with the fixed description, the fixed entropy and flag 1.
  EXPECT_EQ(system.calls,
            std::vector<std::string>{"protect QuillBrook QuillBrook agent keys v1 1"});
#ifndef _WIN32  // Windows rights are access lists, not mode bits
  EXPECT_EQ(Mode(store.path()), "600");
  EXPECT_EQ(Mode(dir.Join("conf")), "700");
#endif
  std::string blob = *base::ReadFile(store.path());
  // The plaintext does not appear in the file on disk.
  EXPECT_EQ(blob.find("agent_id"), std::string::npos);  // what is stored is the blob
  EXPECT_EQ(*store.Load(), "{\"agent_id\":\"x\"}");
  EXPECT_EQ(system.calls.back(), "unprotect QuillBrook agent keys v1 1");

  // The same file read by an administrator's own process, or copied to another machine.
  RecordingProtector admin("Administrateur");
  // A second store over the same file, with a protector for another account.
  auto other = DPAPI(store.path(), &admin).Load();
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().text(),
            DecryptFailure(store.path(), "Key not valid for use in specified state."));
  // The protector's own error stays reachable through the wrapping.
  EXPECT_TRUE(base::Is(other.error(), admin.bad_key));
  // The French message has an English translation with the same cause.
  EXPECT_EQ(i18n::Localize("en", other.error()),
            "secrets: DPAPI cannot decrypt " + store.path() +
                " (key of another account? the service runs as SYSTEM): Key not valid for use in "
                "specified state.");

  // Damaged or emptied: the same failure, naming the file.
  for (std::string damaged : {std::string(), blob.substr(0, blob.size() / 2) + "!!"}) {
    // An empty file fails the prefix check and a half blob fails decoding, and both give the same
    // message.
    ASSERT_TRUE(base::WriteFile(store.path(), damaged, 0600).has_value());
    auto r = store.Load();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(),
              DecryptFailure(store.path(), "Key not valid for use in specified state."));
  }

  ASSERT_TRUE(store.Delete().has_value());
  // The second Delete finds nothing and is still no error.
  ASSERT_TRUE(store.Delete().has_value());
  EXPECT_TRUE(base::Is(store.Load().error(), ErrNoStoredKey()));
}

TEST(DPAPIStoreTest, RefusedSavesLeaveTheFileAlone) {
  base::TempDir dir;
  RecordingProtector system("SYSTEM");
  DPAPI store(dir.Join("keys.dpapi"), &system);
  ASSERT_TRUE(store.Save("kept").has_value());
  std::string before = *base::ReadFile(store.path());
  // Cleared so the checks below see only the calls made by the refused saves.
  system.calls.clear();

  // An empty secret is refused before the protector is called.
  auto empty = store.Save("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text(), "secrets: secret vide");
  EXPECT_TRUE(system.calls.empty());

  // Protect is set to fail, and its error comes back prefixed with "secrets: DPAPI : ".
  system.protect_error = base::New("The parameter is incorrect.");
  auto refused = store.Save("new");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "secrets: DPAPI : The parameter is incorrect.");
  EXPECT_TRUE(base::Is(refused.error(), system.protect_error));

  // Neither refusal touched the file, and no temporary file was left.
  EXPECT_EQ(*base::ReadFile(store.path()), before);
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"keys.dpapi"});
}

TEST(DPAPIStoreTest, WithoutDataProtectionEverythingFailsPlainly) {
  if (SystemDataProtector() != nullptr) GTEST_SKIP() << "this system has data protection";
  base::TempDir dir;
  // No protector is given, so where the system has none the store falls back to one that fails
  // every call.
  DPAPI store(dir.Join("keys.dpapi"));
  auto saved = store.Save("x");
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(base::Is(saved.error(), platform::ErrUnsupported()));
  // A failed save writes nothing at all.
  EXPECT_FALSE(base::Exists(store.path()));
  ASSERT_TRUE(base::WriteFile(store.path(), "blob").has_value());
  auto loaded = store.Load();
  ASSERT_FALSE(loaded.has_value());
  // Even a present file fails with ErrUnsupported from Unprotect, not ErrNoStoredKey.
  EXPECT_TRUE(base::Is(loaded.error(), platform::ErrUnsupported()));
}

TEST(DefaultStoreTest, KindAndFile) {
  RecordingProtector system("SYSTEM");
  platform::Paths machine{"/srv/qb", "/srv/qb", "/srv/qb/logs", false};
  // The trailing true is the flag that Default reads as a folder the user named.
  platform::Paths named{"/home/lea/essai", "/home/lea/essai", "/home/lea/essai/logs", true};
  struct Case {
    const platform::Paths& paths;
    DataProtector* protector;
    bool protected_file;
    std::string path;
  };
  // Only the machine-wide folder with a protector gets the protected file; each other case gets
  // the plain file.
  const Case cases[] = {
      {machine, &system, true, "/srv/qb/keys.dpapi"},
      {named, &system, false, "/home/lea/essai/keys.json"},
      {machine, nullptr, false, "/srv/qb/keys.json"},
      {named, nullptr, false, "/home/lea/essai/keys.json"},
  };
  for (const Case& c : cases) {
    auto store = Default(c.paths, c.protector);
    SCOPED_TRACE(c.path);
    if (c.protected_file) {
      auto* d = dynamic_cast<DPAPI*>(store.get());
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(d->path(), c.path);
      // The English text of DPAPI::String's message is checked through the translation, since
      // String itself gives the default language.
      EXPECT_EQ(i18n::T("en", "DPAPI du compte du service, fichier %s (SYSTEM et Administrateurs)",
                        c.path),
                "DPAPI of the service account, file " + c.path + " (SYSTEM and Administrators)");
    } else {
      auto* f = dynamic_cast<File*>(store.get());
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->path(), c.path);
    }
    EXPECT_NE(store->String().find(c.path), std::string::npos);
    // Default only builds the store object; it creates no file.
    EXPECT_FALSE(base::Exists(c.path));  // nothing is read or created
  }
  // This system's own choice for its machine-wide folder.
  auto here = Default(machine);
  // Without an explicit protector Default asks SystemDataProtector, which returns null on POSIX
  // and so gives the plain file.
  EXPECT_NE(here->String().find(SystemDataProtector() ? "keys.dpapi" : "keys.json"),
            std::string::npos);
}

}  // namespace
}  // namespace secrets
