// A controller for the web faces' tests: it records every call (with the profile it
// acts for) and answers from fields the test sets; operations a test does not set up
// fail as "not available".
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/controller.h"

namespace agent {

// One state shared by a controller and every controller derived from it, so a test reads one call
// log for all profiles.
struct fakeState {
  std::mutex mu;
  // Each entry is the operation name, "@", and the profile; the default controller has an empty
  // profile, so it writes "Profiles@".
  std::vector<std::string> calls;  // "Pair@<profile>", "Profiles@", ...
  std::vector<ctlProfile> profiles;
  std::string language;
  // Pair and Status return these as they stand, so they fail as not available until the test sets
  // a value.
  base::Result<ctlPairing> pairing = std::unexpected(errNotAvailable());
  base::Result<ctlStatus> status = std::unexpected(errNotAvailable());

  // Takes the lock itself, so a caller must not already hold mu; std::mutex is not recursive.
  void record(std::string what, const std::string& profile) {
    std::lock_guard lock(mu);
    calls.push_back(what + "@" + profile);
  }
  // Returns a copy made under the lock, so a test can read it while handler threads keep
  // recording.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
};

class fakeController : public controller {
 public:
  explicit fakeController(std::shared_ptr<fakeState> s, std::string profile = "")
      : s_(std::move(s)), profile_(std::move(profile)) {}

  base::Result<ctlProfile> CreateProfile(std::string_view, std::string_view) const override {
    return fail("CreateProfile");
  }
  base::Result<std::vector<lan::Device>> Devices() const override { return fail("Devices"); }
  // These operations return plain structs that carry an error field rather than a Result, so they
  // record the call and fill the struct directly instead of going through fail.
  ctlBackup ExportKey(std::string_view) const override {
    s_->record("ExportKey", profile_);
    return {"", errNotAvailable()};
  }
  std::string Language() const override {
    s_->record("Language", profile_);
    // The lock is taken after record returns, because record locks mu too and holding it here
    // would deadlock.
    std::lock_guard lock(s_->mu);
    return s_->language;
  }
  base::Result<void> MoveAck() const override { return fail("MoveAck"); }
  base::Result<void> MoveRetry() const override { return fail("MoveRetry"); }
  base::Result<void> MoveTo(std::string_view, bool) const override { return fail("MoveTo"); }
  base::Result<ctlPairing> Pair() const override {
    s_->record("Pair", profile_);
    std::lock_guard lock(s_->mu);
    return s_->pairing;
  }
  base::Result<std::vector<ctlProfile>> Profiles() const override {
    s_->record("Profiles", profile_);
    std::lock_guard lock(s_->mu);
    return s_->profiles;
  }
  base::Result<void> RelayActivate(std::string_view, std::string_view) const override {
    return fail("RelayActivate");
  }
  base::Result<void> RelayCheck() const override { return fail("RelayCheck"); }
  base::Result<void> RelayDisconnect() const override { return fail("RelayDisconnect"); }
  base::Result<void> RenameDevice(std::string_view, std::string_view) const override {
    return fail("RenameDevice");
  }
  ctlCount Resend(std::string_view) const override {
    s_->record("Resend", profile_);
    return {0, errNotAvailable()};
  }
  base::Result<void> Revoke(std::string_view) const override { return fail("Revoke"); }
  base::Result<void> SetCanView(std::string_view, bool) const override {
    return fail("SetCanView");
  }
  base::Result<void> SetConsolePassword(std::string_view) const override {
    return fail("SetConsolePassword");
  }
  base::Result<void> SetDest(std::string_view, bool) const override { return fail("SetDest"); }
  base::Result<void> SetLanguage(std::string_view) const override { return fail("SetLanguage"); }
  base::Result<ctlStatus> Status() const override {
    s_->record("Status", profile_);
    std::lock_guard lock(s_->mu);
    return s_->status;
  }
  base::Result<std::vector<ingest::TrashEntry>> Trash() const override { return fail("Trash"); }
  ctlCount TrashConfirm(bool) const override {
    s_->record("TrashConfirm", profile_);
    return {0, errNotAvailable()};
  }
  ctlCount TrashRestore(std::string_view) const override {
    s_->record("TrashRestore", profile_);
    return {0, errNotAvailable()};
  }
  // The new controller shares s_, so its calls go into the same log under the given profile.
  controllerPtr WithProfile(std::string_view profile) const override {
    return std::make_shared<fakeController>(s_, std::string(profile));
  }

 private:
  // A std::unexpected converts to any base::Result<T>, so this one helper serves every failing
  // override whatever its value type.
  std::unexpected<base::Error> fail(const char* what) const {
    s_->record(what, profile_);
    return std::unexpected(errNotAvailable());
  }
  std::shared_ptr<fakeState> s_;
  std::string profile_;
};

}  // namespace agent
