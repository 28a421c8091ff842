// The key set in "keys.dpapi" through the Windows data protection itself (under Wine in
// this project's tests): it loads back, and the file holds no key in the clear.
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/file.h"
#include "base/path.h"
#include "config/keys.h"
#include "platform/paths.h"
#include "protocol/ids.h"
#include "secrets/store.h"

namespace config {
namespace {

TEST(WindowsKeysTest, ProtectedFileLoadsBackAndHidesTheKeys) {
  ASSERT_NE(secrets::SystemDataProtector(), nullptr);
  base::TempDir tmp;
  platform::Paths p;
  p.config = p.state = tmp.path();
  p.logs = base::JoinPath(tmp.path(), "logs");
  p.override_dir = false;
  // With these paths, the default store writes keys.dpapi in the config folder through the system
  // data protector.
  auto store = secrets::Default(p);
  const std::string file = base::JoinPath(tmp.path(), "keys.dpapi");
  Config cfg;
  cfg.agent_id = protocol::NewUUID();

  auto made = LoadOrCreateKeys(*store, cfg);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_TRUE(made->public_changed);
  auto blob = base::ReadFile(file);
  ASSERT_TRUE(blob) << blob.error().text();
  const std::string secret = made->keys->AgeIdentityText();
  ASSERT_TRUE(secret.starts_with("AGE-SECRET-KEY-1"));
  // The secret identity, the field names and the agent identifier are all absent from the file, so
  // the JSON is not stored in the clear.
  EXPECT_EQ(blob->find(secret), std::string::npos);
  EXPECT_EQ(blob->find("AGE-SECRET-KEY"), std::string::npos);
  EXPECT_EQ(blob->find("age_identity"), std::string::npos);
  EXPECT_EQ(blob->find(cfg.agent_id), std::string::npos);
  auto der = made->keys->TLSKeyPKCS8();
  ASSERT_TRUE(der);
  EXPECT_EQ(blob->find(base::Base64Encode(*der)), std::string::npos);

  // Loading back decrypts to the same identity, identifier and pin, and public_keys already
  // matches.
  auto again = LoadOrCreateKeys(*store, cfg);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_FALSE(again->public_changed);
  EXPECT_EQ(again->keys->AgeIdentityText(), secret);
  EXPECT_EQ(again->keys->AgentID(), cfg.agent_id);
  EXPECT_EQ(again->keys->SPKISHA256(), made->keys->SPKISHA256());
}

TEST(WindowsKeysTest, DamagedOrForeignFileIsRefusedNamingIt) {
  base::TempDir tmp;
  const std::string file = base::JoinPath(tmp.path(), "keys.dpapi");
  secrets::DPAPI store(file);
  ASSERT_TRUE(store.Save("secret bytes"));
  auto blob = base::ReadFile(file);
  ASSERT_TRUE(blob);

  // Another entropy stands for another program's (or account's) protection.
  auto other = secrets::SystemDataProtector()->Unprotect(*blob, "another entropy value 24",
                                                         secrets::kCryptProtectUIForbidden);
  EXPECT_FALSE(other);

  // Cut short, as a copy that did not finish.
  ASSERT_TRUE(base::WriteFileAtomic(file, blob->substr(0, blob->size() - 16)));
  auto r = store.Load();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("secrets: DPAPI ne peut pas déchiffrer " + file),
            std::string::npos)
      << r.error().text();
  // An empty file fails to load as well.
  ASSERT_TRUE(base::WriteFileAtomic(file, ""));
  EXPECT_FALSE(store.Load());

  // Saving empty content is refused.
  EXPECT_FALSE(store.Save(""));
  // Delete removes the file, after which Load reports no stored key. Deleting again still
  // succeeds.
  ASSERT_TRUE(store.Delete());
  EXPECT_EQ(store.Load().error(), secrets::ErrNoStoredKey());
  EXPECT_TRUE(store.Delete());
}

}  // namespace
}  // namespace config
