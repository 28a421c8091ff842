// Test fixture for the device registry: a registry in a temporary folder on a fake
// clock, phones paired through real pair codes, and the sqlite3 program to look at
// the file from outside.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/file.h"
#include "base/strings.h"
#include "lan/devices.h"
#include "testutil/testutil.h"

namespace lan {

// 32 bytes, as TokenKey gives; printable so the openssl command line can take it in hex.
inline const std::string kTestTokenKey = "k3y-for-device-tokens-0123456789";

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }

  std::string Path() const { return dir_.Join("devices.db"); }

  void Open() {
    reg_.reset();
    auto r = OpenDevices(Path(), &clock_);
    ASSERT_TRUE(r) << r.error().text();
    reg_.emplace(std::move(*r));
    reg_->SetTokenKey(kTestTokenKey);
  }

  Devices& reg() { return *reg_; }

  // A phone paired into the profile, one second after the previous one.
  Paired Add(std::string_view name, std::string_view profile = "") {
    auto code = reg().NewPairCodeFor(profile);
    EXPECT_TRUE(code) << code.error().text();
    auto paired = reg().Pair(code->code, name);
    EXPECT_TRUE(paired) << paired.error().text();
    clock_.Advance(std::chrono::seconds(1));
    return paired ? *paired : Paired{};
  }

  // The sqlite3 program's output for sql on the registry's file, without the final
  // line feed.
  std::string Sql(const std::string& sql) {
    auto r = testutil::Run({"sqlite3", Path()}, sql);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return std::string(base::Trim(r.out, "\n"));
  }

  base::TempDir dir_;
  base::FakeClock clock_;
  std::optional<Devices> reg_;
};

}  // namespace lan
