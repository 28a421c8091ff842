// The update client against a python3 file server on 127.0.0.1 publishing manifests
// signed by openssl with an Ed25519 key made for the test.
#include "update/update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "base/encoding.h"
#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "httpclient/testpeers.h"
#include "i18n/i18n.h"
#include "testutil/testutil.h"
#include "version/version.h"

namespace update {
namespace {

using namespace std::chrono_literals;

version::Settings Build(std::string verify_key, std::string serial = "170", std::string base = "") {
  return {"abcdef1", std::move(serial), std::move(base), std::move(verify_key), "2m"};
}

mode_t ModeOf(const std::string& path) {
  auto st = base::Stat(path);
  return st ? (st->st_mode & 0777) : 0;
}

std::string Read(const std::string& path) {
  auto r = base::ReadFile(path);
  return r ? *r : "<missing>";
}

// An Ed25519 key pair made with openssl: the private key file and the base64 text of
// the raw public key, as the build setting holds it.
struct SigningKey {
  std::string pem, verify_key;
  static SigningKey Make(const base::TempDir& dir, const std::string& name) {
    SigningKey k;
    k.pem = dir.Join(name + ".pem");
    auto gen = testutil::Run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", k.pem});
    EXPECT_EQ(gen.exit_code, 0) << gen.err;
    auto der = testutil::Run({"openssl", "pkey", "-in", k.pem, "-pubout", "-outform", "DER"});
    EXPECT_EQ(der.exit_code, 0) << der.err;
    if (der.out.size() >= 32)
      k.verify_key = base::Base64Encode(der.out.substr(der.out.size() - 32));
    return k;
  }
};

class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QB_REQUIRE_PROGRAM("openssl");
    QB_REQUIRE_PROGRAM("python3");
    // Made once for all the tests: each openssl run is slow to start under Wine.
    static const base::TempDir keys;
    static const SigningKey release = SigningKey::Make(keys, "release"),
                            other = SigningKey::Make(keys, "other");
    key_ = release;
    other_ = other;
    ASSERT_EQ(key_.verify_key.size(), 44u);
    build_.emplace(Build(key_.verify_key));
    server_ = httpclient::testpeers::StartFileServer(www_.path());
    ASSERT_TRUE(server_);
    base_url_ = "http://127.0.0.1:" + std::to_string(server_->port) + "/";
  }

  // Puts a file of the release on the server under its manifest key.
  std::string PutFile(const std::string& name, const std::string& data) {
    std::string path = www_.Join(Key(name));
    EXPECT_TRUE(base::MkdirAll(base::DirName(path)));
    EXPECT_TRUE(base::WriteFile(path, data));
    return Key(name);
  }

  // Publishes manifest text signed by `by` (the release key by default).
  void Publish(const std::string& manifest, const SigningKey* by = nullptr) {
    std::string m = www_.Join("manifest.json"), sig = www_.Join("manifest.json.sig");
    ASSERT_TRUE(base::WriteFile(m, manifest));
    auto r = testutil::Run({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey",
                            (by ? by : &key_)->pem, "-in", m, "-out", sig});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  static std::string ManifestText(int64_t serial, const std::map<std::string, File>& files) {
    base::Json j = {{"serial", serial}, {"version", "1.2." + std::to_string(serial)}};
    j["files"] = base::Json::object();
    for (const auto& [k, f] : files)
      j["files"][k] = {{"sha256", f.SHA256}, {"size", f.Size}};
    return base::DumpJSON(j);
  }

  Client MakeClient() {
    auto c = Default(base_url_);
    EXPECT_TRUE(c) << c.error().text();
    return *c;
  }

  base::TempDir www_, install_;
  SigningKey key_, other_;
  std::optional<version::ScopedOverride> build_;
  std::unique_ptr<httpclient::testpeers::Process> server_;
  std::string base_url_;
};

// ---- Default, Describe, Key ----------------------------------------------------

TEST(DefaultTest, SettingsAndOverrides) {
  const std::string key = base::Base64Encode(std::string(32, '\x07'));
  struct Case {
    std::string base, default_base, verify_key, serial;
    std::string want_url;  // "" when an error is expected
    int64_t want_current;
    const base::Error* want_err;
  };
  const Case cases[] = {
      {"", "https://dl.example/agent", key, "170", "https://dl.example/agent", 170, nullptr},
      {"https://mirror.example/q///", "https://dl.example", key, "170", "https://mirror.example/q",
       170, nullptr},
      {"OFF", "", key, "abc", "OFF", 0, nullptr},
      {"off", "https://dl.example", key, "170", "", 0, &ErrDisabled()},
      {"", "", key, "170", "", 0, &ErrDisabled()},
      {"https://dl.example", "", "", "170", "", 0, &ErrDisabled()},
  };
  for (const auto& c : cases) {
    version::ScopedOverride o(Build(c.verify_key, c.serial, c.default_base));
    auto got = Default(c.base);
    SCOPED_TRACE(c.base);
    if (c.want_err) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.want_err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->BaseURL, c.want_url);
    EXPECT_EQ(got->Current, c.want_current);
    EXPECT_EQ(got->PublicKey[31], 7);
  }
  for (const std::string& bad :
       {std::string("not base64!"), base::Base64Encode(std::string(31, 'k'))}) {
    version::ScopedOverride o(Build(bad));
    auto got = Default("https://dl.example");
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().text(), "clé publique de mise à jour invalide dans ce build");
  }
}

TEST(DescribeTest, NeverShowsCredentials) {
  version::ScopedOverride o(Build(base::Base64Encode(std::string(32, 'k'))));
  std::string line = Describe("https://agent:hunter2@updates.example/q/");
  EXPECT_EQ(line,
            i18n::D("mise à jour automatique : %s (série %s)", "https://updates.example/q", "170"));
  EXPECT_EQ(line.find("hunter2"), std::string::npos);
  EXPECT_EQ(line.find("agent"), std::string::npos);
  EXPECT_EQ(Describe("off"), i18n::D("mise à jour automatique : désactivée (série %s)", "170"));
}

TEST(KeyTest, SystemAndProcessorPrefix) {
  const std::string prefix = std::string(version::OS()) + "-" + std::string(version::Arch()) + "/";
#if defined(_WIN32)
  EXPECT_EQ(Key("quillbrook-tray"), prefix + "quillbrook-tray.exe");
  EXPECT_EQ(Key("quillbrook.exe"), prefix + "quillbrook.exe");  // never twice
#else
  EXPECT_EQ(Key("quillbrook-tray"), prefix + "quillbrook-tray");
  EXPECT_EQ(Key("quillbrook.exe"), prefix + "quillbrook.exe");
#endif
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(Key("quillbrook"), "linux-amd64/quillbrook");
#endif
#if defined(_WIN32) && defined(__x86_64__)
  EXPECT_EQ(Key("quillbrook"), "windows-amd64/quillbrook.exe");
#endif
}

TEST(ExecutableTest, ThisTestProgram) {
  auto exe = Executable();
  ASSERT_TRUE(exe) << exe.error().text();
  EXPECT_EQ(base::BaseName(*exe), testutil::kWindows ? "update_test.exe" : "update_test");
  EXPECT_TRUE(base::IsAbsPath(*exe)) << *exe;
}

// ---- Latest ----------------------------------------------------------------------

TEST_F(UpdateTest, LatestComparesSerialsAndKeys) {
  std::string key = PutFile("quillbrook", "agent v171");
  File f{base::Sha256Hex("agent v171"), 10};
  struct Case {
    int64_t serial;
    bool with_key;
    bool want_newer;
    const base::Error* want_err;
  };
  const Case cases[] = {
      {171, true, true, nullptr},
      {170, true, false, nullptr},  // the same serial is no update
      {12, true, false, nullptr},
      {171, false, false, &ErrNoFile()},
  };
  Client c = MakeClient();
  for (const auto& tc : cases) {
    std::map<std::string, File> files;
    files[tc.with_key ? key : Key("other")] = f;
    Publish(ManifestText(tc.serial, files));
    auto r = c.Latest({}, key);
    SCOPED_TRACE(tc.serial);
    EXPECT_EQ(r.newer, tc.want_newer);
    EXPECT_EQ(r.err, tc.want_err ? *tc.want_err : base::Error());
    EXPECT_EQ(r.manifest.Serial, tc.serial) << r.err.text();
    EXPECT_EQ(r.manifest.Version, "1.2." + std::to_string(tc.serial));
  }
}

TEST_F(UpdateTest, LatestTrustsNothingUnsigned) {
  std::string good = ManifestText(999, {{Key("quillbrook"), File{std::string(64, 'a'), 1}}});
  Client c = MakeClient();
  std::string sig_path = www_.Join("manifest.json.sig");

  Publish(good, &other_);  // signed by another key
  auto r = c.Latest({}, Key("quillbrook"));
  EXPECT_EQ(r.err, ErrBadSignature());
  EXPECT_FALSE(r.newer);
  EXPECT_EQ(r.manifest.Serial, 0);

  Publish(good);
  auto sig = base::ReadFile(sig_path);
  ASSERT_TRUE(sig);
  ASSERT_TRUE(base::WriteFile(sig_path, sig->substr(0, 63)));
  EXPECT_EQ(c.Latest({}, Key("quillbrook")).err, ErrBadSignature());

  ASSERT_TRUE(base::WriteFile(sig_path, *sig + "x"));
  r = c.Latest({}, Key("quillbrook"));
  EXPECT_TRUE(base::Is(r.err, ErrTooBig()));
  EXPECT_EQ(r.err.text(), "manifest.json.sig : trop gros");

  // A manifest changed after signing.
  ASSERT_TRUE(base::WriteFile(sig_path, *sig));
  ASSERT_TRUE(base::WriteFile(www_.Join("manifest.json"), good + " "));
  EXPECT_EQ(c.Latest({}, Key("quillbrook")).err, ErrBadSignature());

  // Signed but not a manifest.
  Publish("{\"serial\": \"soon\"}");
  r = c.Latest({}, Key("quillbrook"));
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err.text().starts_with("manifeste illisible : ")) << r.err.text();

  base::Remove(www_.Join("manifest.json"));
  EXPECT_EQ(c.Latest({}, Key("quillbrook")).err.text(), "manifest.json : HTTP 404");
}

TEST_F(UpdateTest, ManifestCapIsOneMebibyte) {
  std::string m = ManifestText(171, {{Key("quillbrook"), File{std::string(64, 'a'), 1}}});
  Client c = MakeClient();
  // Padding after the JSON value keeps it a valid manifest of exactly the cap.
  Publish(m + std::string(kMaxManifest - m.size(), ' '));
  auto r = c.Latest({}, Key("quillbrook"));
  EXPECT_FALSE(r.err) << r.err.text();
  EXPECT_TRUE(r.newer);

  Publish(m + std::string(kMaxManifest - m.size() + 1, ' '));
  r = c.Latest({}, Key("quillbrook"));
  EXPECT_TRUE(base::Is(r.err, ErrTooBig()));
  EXPECT_EQ(r.err.text(), "manifest.json : trop gros");
}

// ---- Apply, Matches, Cleanup -------------------------------------------------------

TEST_F(UpdateTest, ApplySwapsAndKeepsTheWayBack) {
  const std::string fresh = "agent v171 " + std::string(3 << 20, 'n');  // several buffers
  std::string key = PutFile("quillbrook", fresh);
  // The hash as the server might write it, in capitals.
  Manifest m{
      171,
      "1.2.171",
      {{key, File{base::AsciiUpper(base::Sha256Hex(fresh)), static_cast<int64_t>(fresh.size())}}}};
  Client c = MakeClient();

  std::string target = install_.Join("quillbrook");
  ASSERT_TRUE(base::WriteFile(target, "agent v170", 0750));
  ASSERT_TRUE(base::Chmod(target, 0750));
  EXPECT_FALSE(Matches(m, key, target));
  auto r = c.Apply({}, m, key, target);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(Read(target), fresh);
  if (!testutil::kWindows) {  // no mode bits there
    EXPECT_EQ(ModeOf(target), 0750u);
  }
  EXPECT_EQ(Read(target + ".old"), "agent v170");
  EXPECT_FALSE(base::Exists(target + ".new"));
  EXPECT_TRUE(Matches(m, key, target));
  Cleanup(target);
  EXPECT_FALSE(base::Exists(target + ".old"));
  EXPECT_EQ(Read(target), fresh);

  // A first install: only the new file, with the default mode.
  std::string tray = install_.Join("quillbrook-tray");
  ASSERT_TRUE(c.Apply({}, m, key, tray));
  EXPECT_EQ(Read(tray), fresh);
  if (!testutil::kWindows) {
    EXPECT_EQ(ModeOf(tray), 0755u);
  }
  EXPECT_FALSE(base::Exists(tray + ".old"));
  EXPECT_FALSE(base::Exists(tray + ".new"));
}

TEST_F(UpdateTest, ApplyRefusalsLeaveTheInstalledFileAlone) {
  const std::string served = "agent v171!";
  std::string key = PutFile("quillbrook", served);
  const std::string sha = base::Sha256Hex(served);
  const int64_t size = static_cast<int64_t>(served.size());
  struct Case {
    const char* name;
    std::string key;
    File file;
    std::string want_text;  // exact text, or "" to compare with ErrMismatch
    const base::Error* want;
  };
  const Case cases[] = {
      {"server sends one byte more", key, {sha, size - 1}, "", &ErrMismatch()},
      {"server sends fewer bytes", key, {sha, size + 1}, "", &ErrMismatch()},
      {"another hash", key, {base::Sha256Hex("other"), size}, "", &ErrMismatch()},
      {"size zero",
       key,
       {sha, 0},
       "binaire téléchargé différent du manifeste : taille 0",
       &ErrMismatch()},
      {"size over 512 MiB",
       key,
       {sha, kMaxFile + 1},
       "binaire téléchargé différent du manifeste : taille 536870913",
       &ErrMismatch()},
      {"not on the server", Key("missing"), {sha, size}, Key("missing") + " : HTTP 404", nullptr},
  };
  Client c = MakeClient();
  std::string target = install_.Join("quillbrook");
  ASSERT_TRUE(base::WriteFile(target, "agent v170", 0755));
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Manifest m{171, "", {{tc.key, tc.file}}};
    auto r = c.Apply({}, m, tc.key, target);
    ASSERT_FALSE(r);
    if (tc.want) {
      EXPECT_TRUE(base::Is(r.error(), *tc.want)) << r.error().text();
    }
    if (!tc.want_text.empty()) {
      EXPECT_EQ(r.error().text(), tc.want_text);
    }
    EXPECT_EQ(Read(target), "agent v170");
    EXPECT_FALSE(base::Exists(target + ".new"));
    EXPECT_FALSE(base::Exists(target + ".old"));
  }
  Manifest none{171, "", {}};
  EXPECT_EQ(c.Apply({}, none, key, target).error(), ErrNoFile());
}

// The download goes to disk as it arrives; a cancelled one is removed.
TEST_F(UpdateTest, ApplyStreamsToDiskAndCancelCleansUp) {
  const int64_t size = 8 << 20;
  const std::string first(256 << 10, 'p');
  httpclient::testpeers::Listener slow([&](int fd) {
    httpclient::testpeers::ReadRequestHead(fd);
    httpclient::testpeers::WriteAllTo(
        fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + first);
    char buf[256];
    while (httpclient::testpeers::RecvSome(fd, buf, sizeof buf) > 0) {
    }
  });
  auto c = Default("http://127.0.0.1:" + std::to_string(slow.port()));
  ASSERT_TRUE(c);
  std::string key = Key("quillbrook");
  Manifest m{171, "", {{key, File{std::string(64, '0'), size}}}};
  std::string target = install_.Join("quillbrook");
  ASSERT_TRUE(base::WriteFile(target, "agent v170", 0755));

  auto [ctx, cancel] = base::WithCancel({});
  std::atomic<bool> finished = false;
  base::Result<void> result;
  std::thread apply([&] {
    result = c->Apply(ctx, m, key, target);
    finished = true;
  });
  EXPECT_TRUE(testutil::WaitFor([&] {
    auto st = base::Stat(target + ".new");
    return st && st->st_size == static_cast<off_t>(first.size());
  }));
  cancel();
  EXPECT_TRUE(testutil::WaitFor([&] { return finished.load(); }, 20s));
  apply.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(base::Is(result.error(), base::ErrCanceled())) << result.error().text();
  EXPECT_FALSE(base::Exists(target + ".new"));
  EXPECT_EQ(Read(target), "agent v170");
}

TEST(MatchesTest, ComparesLengthAndHash) {
  base::TempDir dir;
  std::string path = dir.Join("quillbrook-tray");
  ASSERT_TRUE(base::WriteFile(path, "tray v171"));
  const std::string sha = base::Sha256Hex("tray v171");
  Manifest m{171,
             "",
             {{"k", File{sha, 9}},
              {"upper", File{base::AsciiUpper(sha), 9}},
              {"short", File{sha, 8}},
              {"other", File{base::Sha256Hex("tray v170"), 9}}}};
  EXPECT_TRUE(Matches(m, "k", path));
  EXPECT_TRUE(Matches(m, "upper", path));
  EXPECT_FALSE(Matches(m, "short", path));
  EXPECT_FALSE(Matches(m, "other", path));
  EXPECT_FALSE(Matches(m, "absent", path));
  EXPECT_FALSE(Matches(m, "k", dir.Join("missing")));
}

}  // namespace
}  // namespace update
