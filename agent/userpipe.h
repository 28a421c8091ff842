// The per-user channel: how each logged-on person's tray and settings page reach the
// agent that runs as the service. One request and one answer per connection, each a
// JSON text and a line feed. The service binds every connection afresh to the profiles
// its caller's account owns, and accepts a folder for photos only when the caller has
// shown that its own account can write there: it issues a proof file name, the caller
// creates that file in the folder, and the service checks the file's owner.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/adminchan.h"
#include "agent/controller.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "logging/logging.h"
#include "platform/paths.h"

namespace agent {

inline constexpr std::string_view kUserPipeName = "\\\\.\\pipe\\QuillBrook-user";
inline constexpr std::string_view kUserPipeSDDL =
    "D:P(D;;GA;;;NU)(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;IU)";
// One deadline for all the reads and writes of a connection, so that a caller that
// stops half-way holds only its own connection, and only this long.
inline constexpr base::Duration kUserDeadline = std::chrono::seconds(120);
inline constexpr base::Duration kUserDialTimeout = std::chrono::seconds(3);
// Requests and answers larger than this are refused.
inline constexpr size_t kUserMaxMessage = 64 << 10;
inline constexpr std::string_view kProofPrefix = ".quillbrook-preuve-";
// How long an issued proof name may be used.
inline constexpr base::Duration kProofLifetime = std::chrono::minutes(2);
// How many issued names one account may hold at once; asking for more drops its oldest.
inline constexpr size_t kProofsPerAccount = 8;

// 24 bytes of the system's secure random source as 48 lowercase hexadecimal digits.
std::string randomToken();

const base::Error& ErrServiceDown();     // "le service Fernhollow ne répond pas"
const base::Error& ErrNoAccess();        // "ce compte n'a pas accès à Fernhollow"
const base::Error& ErrProfileOfOther();  // "ce profil appartient à un autre compte..."
const base::Error& ErrNoProfileYet();    // "pas encore de profil Fernhollow pour ce compte..."

struct userRequest {
  std::string Op;          // "op", always written
  std::string Path;        // "path": a folder
  bool Force = false;      // "force": the operation's boolean argument
  std::string ID;          // "id": a device key or a trash item
  std::string Passphrase;  // "passphrase": a passphrase or a password
  std::string Proof;       // "proof": the proof file's name in Path
  std::string Profile;     // "profile": empty lets the service choose
  std::string Name;        // "name": a name, a language code or an e-mail address
};

struct userResponse {
  std::string Error;  // "error": the French text of the failure
  std::string Code;   // "code": "other_agent" or nothing
  std::optional<ctlStatus> Status;
  std::optional<ctlPairing> Pairing;
  std::vector<lan::Device> Devices;
  std::string Backup;  // "backup", base64
  int64_t Count = 0;
  std::vector<ingest::TrashEntry> Trash;
  std::vector<ctlProfile> List;  // "profiles"
  std::optional<ctlProfile> Profile;
  std::string Language;
  std::string Proof;  // "proof": the proof file name issued for a folder
};

std::string encodeUserRequest(const userRequest& r);
base::Result<userRequest> decodeUserRequest(std::string_view text);
std::string encodeUserResponse(const userResponse& r);
base::Result<userResponse> decodeUserResponse(std::string_view text);

base::Json ToJSON(const lan::Device& d);
base::Result<lan::Device> deviceFromJSON(const base::Json& j);

// ---- server ------------------------------------------------------------------------

// The proof names the service has issued and not yet seen used: each is good once, for
// the account and the folder it was issued for, within kProofLifetime.
class proofNames {
 public:
  std::string Issue(std::string_view sid, std::string_view folder);
  // True when name was issued for sid and folder and had not expired; it is used up.
  bool Take(std::string_view sid, std::string_view folder, std::string_view name);

 private:
  struct issued {
    std::string sid, folder, name;
    std::chrono::steady_clock::time_point expires;
  };
  std::mutex mu_;
  std::vector<issued> issued_;
};

// The folder a proof was found in, so that it can be recognised when it is used.
struct provenFolder {
  struct stat st {};  // compared with base::sys::SameFile
};

// The proof file proof in folder: a name the service issued (checked by the caller),
// a regular file that is not a link, in a folder that is not a link, owned by
// callerSID.
base::Result<provenFolder> checkWriteProof(std::string_view folder, std::string_view proof,
                                           std::string_view callerSID);
// Fails unless folder still names the very folder the proof was found in.
base::Result<void> sameFolder(std::string_view folder, const provenFolder& proven);
// The proof file proof in the folder held open as dir, never through a link: its lstat
// and the SID text of the account that owns it (on Unix the owner's uid stands in for
// a SID, "S-1-22-1-<uid>"). The owner is looked up only for a regular file.
struct proofFile {
  struct stat st {};
  std::string owner;
};
base::Result<proofFile> statProof(int dir, std::string_view folder, std::string_view proof);

// The controller of one connection: the embedded localController acts on the caller's
// bound profile; the operations that could reach another account's profiles, or name a
// folder, are replaced.
class proofController : public localController {
 public:
  std::string callerSID;
  bool none = false;  // the caller owns no profile (or none could be bound)
  std::shared_ptr<proofNames> names;

  base::Result<ctlProfile> CreateProfile(std::string_view name,
                                         std::string_view folder) const override;
  base::Result<std::vector<ctlProfile>> Profiles() const override;
  base::Result<ctlStatus> Status() const override;
  ctlBackup ExportKey(std::string_view passphrase) const override;
  controllerPtr WithProfile(std::string_view profile) const override;

  std::string issueProof(std::string_view folder) const;
  base::Result<void> moveWithProof(std::string_view folder, std::string_view proof,
                                   bool deleteOld) const;
  base::Result<void> setDestWithProof(std::string_view folder, std::string_view proof,
                                      bool force) const;
  base::Result<ctlProfile> createWithProof(std::string_view name, std::string_view folder,
                                           std::string_view proof) const;

 private:
  base::Result<provenFolder> proven(std::string_view folder, std::string_view proof) const;
};

using userResolver = std::function<base::Result<controllerPtr>(adminConn&, const userRequest&)>;

struct userService {
  platform::Paths p;
  restartCallback restart;
  std::shared_ptr<proofNames> names = std::make_shared<proofNames>();

  base::Result<controllerPtr> resolve(adminConn& conn, const userRequest& req) const;
};

base::Result<std::string> pipeCallerSID(adminConn& conn);
base::Result<void> dispatchUser(const controller& c, const userRequest& req, userResponse& resp);
void handleUser(adminConn& conn, const userResolver& resolve, const logging::Logger& log,
                base::Duration deadline = kUserDeadline);

// Serves the channel until ctx ends (no error then); each connection in a task of its
// own, all joined before it returns.
base::Result<void> serveUserOn(const base::Context& ctx, adminTransport& transport,
                               const platform::Paths& p, const logging::Logger& log,
                               restartCallback restart, base::Duration deadline = kUserDeadline);
// The running agent's task: serves only in the service's account without an override
// folder.
base::Result<void> serveUser(const base::Context& ctx, const platform::Paths& p,
                             const logging::Logger& log, const restartCallback& restart);

// ---- client ------------------------------------------------------------------------

struct userReply {
  userResponse resp;
  base::Error err;
};
userReply userCallOn(adminTransport& transport, const userRequest& req);

// The transport this system's per-user channel uses.
std::shared_ptr<adminTransport> systemUserTransport();

// A controller that sends every operation to the service. It holds no connection.
class pipeController : public controller {
 public:
  std::string profile;
  std::shared_ptr<adminTransport> transport;

  pipeController() : transport(systemUserTransport()) {}
  pipeController(std::shared_ptr<adminTransport> t, std::string profile_id)
      : profile(std::move(profile_id)), transport(std::move(t)) {}

  base::Result<ctlProfile> CreateProfile(std::string_view name,
                                         std::string_view folder) const override;
  base::Result<std::vector<lan::Device>> Devices() const override;
  ctlBackup ExportKey(std::string_view passphrase) const override;
  std::string Language() const override;
  base::Result<void> MoveAck() const override;
  base::Result<void> MoveRetry() const override;
  base::Result<void> MoveTo(std::string_view folder, bool deleteOld) const override;
  base::Result<ctlPairing> Pair() const override;
  base::Result<std::vector<ctlProfile>> Profiles() const override;
  base::Result<void> RelayActivate(std::string_view email,
                                   std::string_view password) const override;
  base::Result<void> RelayCheck() const override;
  base::Result<void> RelayDisconnect() const override;
  base::Result<void> RenameDevice(std::string_view device, std::string_view newName) const override;
  ctlCount Resend(std::string_view device) const override;
  base::Result<void> Revoke(std::string_view device) const override;
  base::Result<void> SetCanView(std::string_view device, bool allowed) const override;
  base::Result<void> SetConsolePassword(std::string_view password) const override;
  base::Result<void> SetDest(std::string_view folder, bool force) const override;
  base::Result<void> SetLanguage(std::string_view code) const override;
  base::Result<ctlStatus> Status() const override;
  base::Result<std::vector<ingest::TrashEntry>> Trash() const override;
  ctlCount TrashConfirm(bool confirm) const override;
  ctlCount TrashRestore(std::string_view id) const override;
  controllerPtr WithProfile(std::string_view profile) const override;

 private:
  userReply call(userRequest req) const;
  // Asks for a proof name for folder, creates the file, sends req with it, removes it.
  userReply callWithProof(userRequest req, std::string_view folder) const;
};

}  // namespace agent
