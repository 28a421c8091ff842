// The administration channel: how an administrator's export-key or import-key reaches
// the key set that only the service's account can open. One JSON request and one JSON
// answer per connection, each a JSON text and a line feed. The server does the key
// work in the service; the transport decides who may connect (the Windows pipe's
// access list; on Unix a socket in a folder of the service's account only, and the
// caller's account checked from the socket itself).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent/keybackup.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "logging/logging.h"
#include "platform/paths.h"
#include "secrets/store.h"

namespace agent {

inline constexpr std::string_view kAdminPipeName = "\\\\.\\pipe\\QuillBrook-admin";
inline constexpr std::string_view kAdminPipeSDDL = "D:P(A;;GA;;;SY)(A;;GA;;;BA)";
inline constexpr base::Duration kAdminDeadline = std::chrono::seconds(60);
inline constexpr base::Duration kAdminDialTimeout = std::chrono::seconds(5);
// More than any request or answer (a recovery key is at most 64 KiB).
inline constexpr size_t kAdminMaxMessage = 1 << 20;

struct adminRequest {
  std::string Op;             // "op": "export" or "import"
  std::string Passphrase;     // "passphrase", always written
  std::string Backup;         // "backup", base64, omitted when empty
  std::string CurrentID;      // "current_id", omitted when empty
  bool AllowReplace = false;  // "allow_replace", omitted when false
};

struct adminResponse {
  std::string Error;   // "error", omitted when empty: the French text of the failure
  std::string Code;    // "code", omitted when empty
  std::string Backup;  // "backup", base64, omitted when empty
  std::optional<importResult> Imported;  // "imported", omitted when absent
};

std::string encodeAdminRequest(const adminRequest& r);
base::Result<adminRequest> decodeAdminRequest(std::string_view text);
std::string encodeAdminResponse(const adminResponse& r);
base::Result<adminResponse> decodeAdminResponse(std::string_view text);

// The errors that keep their identity across the channel, by code.
struct adminCode {
  std::string_view code;
  const base::Error& (*err)();
};
std::span<const adminCode> adminCodes();

// One connection, with one deadline for its reads and writes.
class adminConn {
 public:
  virtual ~adminConn() = default;
  virtual base::Result<size_t> Read(std::span<char> buf) = 0;  // 0 at the end
  virtual base::Result<void> Write(std::string_view data) = 0;
  virtual void SetDeadline(std::chrono::steady_clock::time_point t) = 0;
  // The account of the process at the other end, as a SID text ("S-1-22-1-<uid>" on
  // Unix, where the kernel's record of the connecting process stands in for a SID).
  virtual base::Result<std::string> CallerSID();
};

class adminListener {
 public:
  virtual ~adminListener() = default;
  // Waits for the next caller; fails once Close has been called.
  virtual base::Result<std::unique_ptr<adminConn>> Accept() = 0;
  // Safe from another thread; makes a waiting Accept fail.
  virtual void Close() = 0;
};

class adminTransport {
 public:
  virtual ~adminTransport() = default;
  virtual base::Result<std::unique_ptr<adminListener>> Listen() = 0;
  virtual base::Result<std::unique_ptr<adminConn>> Dial(base::Duration timeout) = 0;
};

// Listens on the transport and serves each caller on a thread of its own until the
// context ends; returns once every connection still being served has ended.
base::Result<void> serveConnections(const base::Context& ctx, adminTransport& transport,
                                    const std::function<void(adminConn&)>& handle);

// A Unix-domain stream socket at socketPath, in a folder made owner-only for the
// account that listens; a caller whose account (from the socket's peer credentials)
// is neither that account nor root is turned away before a byte is read.
std::shared_ptr<adminTransport> unixAdminTransport(std::string socketPath);

#ifdef _WIN32
// A Windows named pipe (a name as "\\.\pipe\...") created with the access list of
// sddl; byte mode, the system's buffer sizes, local callers only. Each connection tells
// its caller's account from the client process's token. With serverSID, a caller
// talks only to a server process of that account: anyone may create another instance
// of a pipe they can write to, and an impostor must not read what a caller sends.
std::shared_ptr<adminTransport> namedPipeTransport(std::string name, std::string sddl,
                                                   std::string serverSID = {});
// The account the service runs as.
inline constexpr std::string_view kLocalSystemSID = "S-1-5-18";
#endif

// The transport this system uses.
std::shared_ptr<adminTransport> systemAdminTransport();

// A Unix-domain stream socket that every account of the computer may reach (mode
// 0666, in a folder of the listening account that only it may change); each
// connection tells its caller's account through CallerSID.
std::shared_ptr<adminTransport> unixUserTransport(std::string socketPath);

// One JSON text from the connection: read until a line end or the end of the stream;
// more than limit bytes is ErrTooLarge.
base::Result<std::string> readChannelMessage(adminConn& conn, size_t limit);

// Serves one connection: one request, one answer, then the connection is closed.
void handleAdmin(adminConn& conn, const logging::Logger& log,
                 std::shared_ptr<const secrets::Store> store, const platform::Paths& p);

// Serves the channel until ctx ends (no error then). Each connection runs in a task
// of its own; all are joined before it returns.
base::Result<void> serveAdminOn(const base::Context& ctx, adminTransport& transport,
                                const platform::Paths& p, const logging::Logger& log,
                                std::shared_ptr<const secrets::Store> store);
// The running agent's task: serves only in the service's own account without an
// override folder, where no command can open the key store itself.
base::Result<void> serveAdmin(const base::Context& ctx, const platform::Paths& p,
                              const logging::Logger& log);

// One request to the service. A known code comes back as its error itself; any other
// failure as a plain error with the service's text.
base::Result<adminResponse> adminCallOn(adminTransport& transport, const adminRequest& req);
base::Result<adminResponse> adminCall(const adminRequest& req);

}  // namespace agent
