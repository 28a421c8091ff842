// The tray: each logged-on user's notification-area icon. It shows the agent's state
// for that user's profile, offers a small menu (folder, photos, pairing, settings,
// profile switching) and starts itself again when its program has been updated. Every
// decision lives here, over `trayShell`; the desktop's own icon, menu and dialogs are
// a thin layer behind that interface.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/badge.h"
#include "agent/controller.h"
#include "agent/settings.h"
#include "agent/userpipe.h"
#include "base/error.h"
#include "base/io.h"
#include "base/time.h"
#include "i18n/i18n.h"
#include "logging/logging.h"
#include "update/update.h"
#include "winui/winui.h"

namespace agent {

// A menu item, as the kit numbers them.
using trayItem = int;

// Message-box flags of the menu's dialogs and the buttons they answer.
using winui::kMbInformation;
using winui::kMbOKCancelQuestion;
using winui::kMbWarning;
using winui::kMbYesNoQuestion;
inline constexpr int kIDOK = 1;
inline constexpr int kIDYes = 6;

inline constexpr std::string_view kTrayMutex = "Local\\QuillBrook-tray";
inline constexpr std::string_view kTrayLogFile = "tray.log";
inline constexpr int64_t kTrayLogMax = int64_t{1} << 20;
inline constexpr int kTrayLogKeep = 2;
// Set in the successor's environment by a relaunch made for an update: the serial of
// the build that made it, so that a successor that is no newer does not try again.
inline constexpr std::string_view kTrayRelaunchedEnv = "QUILLBROOK_TRAY_RELAUNCHED";

// The notification-area kit and the desktop's dialogs. Run is called once, on the
// thread that owns the icon; every other method may be called from any thread.
class trayShell {
 public:
  virtual ~trayShell() = default;

  // Shows the icon and runs the kit's loop until Quit. Once the icon exists, ready
  // runs in a task of its own (joined before Run returns); every click on an enabled
  // item is handed to click without waiting.
  virtual base::Result<void> Run(std::function<void()> ready,
                                 std::function<void(trayItem)> click) = 0;
  // Ends the loop; only the first call has an effect.
  virtual void Quit() = 0;

  virtual void SetIcon(std::string_view ico) = 0;  // ICO bytes
  virtual void SetTooltip(std::string_view text) = 0;
  virtual trayItem AddItem(std::string_view title, std::string_view tooltip) = 0;
  virtual void AddSeparator() = 0;
  virtual void SetTitle(trayItem item, std::string_view title) = 0;
  virtual void SetItemTooltip(trayItem item, std::string_view tooltip) = 0;
  virtual void Enable(trayItem item) = 0;
  virtual void Disable(trayItem item) = 0;
  virtual void Hide(trayItem item) = 0;
  virtual void Show(trayItem item) = 0;

  // A message box without owner, titled "Fernhollow", topmost and in the foreground;
  // the button pressed.
  virtual int MessageBox(std::string_view text, uint32_t flags) = 0;
  // The folder chooser; errPickCancelled when the user closed it.
  virtual base::Result<std::string> PickFolder(std::string_view initial,
                                               std::string_view title) = 0;
  // Opens a web address or a folder with the desktop's default program.
  virtual base::Result<void> Open(std::string_view target) = 0;
};

// How the tray finds its own program and starts its successor; tests replace parts.
struct trayProgram {
  std::function<base::Result<std::string>()> executable = update::Executable;
  // Starts path with args, without waiting; extraEnv ("K=V") is added to ours.
  std::function<base::Result<void>(const std::string& path, const std::vector<std::string>& args,
                                   const std::vector<std::string>& extraEnv)>
      start;
  // The update client of this build.
  std::function<base::Result<update::Client>()> updater = [] { return update::Default(""); };
  // This build's release serial.
  std::string serial;
  // What kTrayRelaunchedEnv held at start.
  std::string relaunchedFrom;
};

// True when both texts are decimal 64-bit integers and a is greater.
bool newer(std::string_view a, std::string_view b);
// The path less a final ".old": an update renames the running program's file to that
// name and puts the new file where the program was.
std::string withoutOld(std::string_view path);
// The modification time of the running program's file; zero when it cannot be read.
base::Time exeStamp(const trayProgram& prog);
// The update manifest key of a tray program file.
std::string trayManifestKey(std::string_view exePath);

// The single-instance lock, released at most once whoever calls it.
using releaseFunc = std::function<void()>;
struct lockTry {
  releaseFunc release;  // set when the lock is ours
  bool busy = false;    // another process holds it
  base::Error err;      // why it could not be taken (busy or not)
};
// Takes the lock, trying again every `every` while another process holds it, until
// `wait` has passed.
base::Result<releaseFunc> singleInstance(const std::function<lockTry()>& attempt,
                                         base::Duration wait, base::Duration every);
// This session's lock: the named mutex "Local\QuillBrook-tray" on Windows, a lock file
// of the user's elsewhere, waiting up to 15 seconds.
base::Result<releaseFunc> singleInstance();
lockTry trySessionLock();

// The tray's log: the error stream, and "tray.log" (1 MiB, 2 older files) in the
// folder "QuillBrook" of the user's cache folder when it can be opened.
struct trayLog {
  logging::Logger log;
  std::function<void()> close;
};
trayLog trayLogger(base::Writer& err, std::string_view cacheDir);

// The state of one tray process and its menu. After ready, only the event task
// touches it.
class tray {
 public:
  tray(trayShell& sh, controllerPtr c, std::shared_ptr<settingsServer> ui, logging::Logger log,
       trayProgram prog);
  ~tray();
  tray(const tray&) = delete;
  tray& operator=(const tray&) = delete;

  controllerPtr base;
  controllerPtr ctl;
  std::string profile;
  std::shared_ptr<settingsServer> ui;
  logging::Logger log;
  std::atomic<bool> relaunch{false};
  base::Time updateTried;
  base::Time exeStampAtStart;
  std::string openAtStart;

  trayItem state = -1, dest = -1, switchProf = -1, adopt = -1, open = -1, change = -1, photos = -1,
           pair = -1, settings = -1, quit = -1;
  i18n::Lang lang;
  bool noProfile = false;
  std::string profileName;
  std::string nextProfile;
  std::string lastDest;
  std::string icon;

  // Pauses of the event task; tests shorten them.
  base::Duration tick = std::chrono::seconds(10);
  base::Duration settle = std::chrono::seconds(2);
  std::function<base::Time()> now = [] { return base::Time::Now(); };

  // The kit's ready callback: menu, first state, the page asked at start, event task.
  void ready();
  void setLang();
  void refresh();
  void updateProfiles(const ctlStatus& st);
  std::string summary(const ctlStatus& st) const;
  void shell(std::string_view target);
  void createProfile();
  void changeFolder();
  void adoptDisk();
  // One click's action, as the event task runs it.
  void act(trayItem item);

  // The kit's click callback: taken only while the event task waits, else dropped
  // (false).
  bool click(trayItem item);
  // Stops the event task and waits for it.
  void stop();

  bool updateSelf();
  // Releases the lock and starts the program again with "tray".
  void startNewVersion(const releaseFunc& release);
  // Whether the last relaunch was decided by the update check.
  bool relaunchForUpdate() const { return forUpdate_; }

 private:
  void events();
  void relaunchNow(bool forUpdate);
  bool replacedProgram();
  void updateCheck(const ctlStatus& st);
  void pause(base::Duration d);
  std::string t(std::string_view fr) const;
  template <class... A>
  std::string t(std::string_view fr, const A&... args) const {
    return i18n::T(lang, fr, args...);
  }

  trayShell& sh_;
  trayProgram prog_;
  bool forUpdate_ = false;
  bool gaveUp_ = false;

  std::mutex mu_;
  std::condition_variable cv_;
  bool waiting_ = false;
  bool stopping_ = false;
  std::atomic<bool> quitting_{false};
  std::optional<trayItem> pending_;
  std::thread events_;
};

// What cmdTray needs of the system; tests hand in their own.
struct trayHost {
  std::function<std::unique_ptr<trayShell>()> kit;  // null: no notification area
  std::function<base::Result<releaseFunc>()> lock;
  // The service's channel (the system's when null).
  std::shared_ptr<adminTransport> transport;
  trayProgram program;
  std::string cacheDir;
  // Pauses of the menu (defaults when zero).
  base::Duration tick{};
  base::Duration settle{};
};

// The system's kit, lock, program and cache folder.
trayHost systemTrayHost();
// The desktop's notification-area kit; null where there is none.
std::unique_ptr<trayShell> systemTrayKit();
// Starts a program without waiting for it (hidden console, own process group).
base::Result<void> startDetached(const std::string& path, const std::vector<std::string>& args,
                                 const std::vector<std::string>& extraEnv);

// What kTrayRelaunchedEnv holds; removed from the environment once read, so that no
// later start inherits it.
std::string takeRelaunchMarker();

// "pas de zone de notification sur ce système"
const base::Error& ErrNoTray();

int cmdTray(const std::vector<std::string>& args, base::Writer& out, base::Writer& err);
int cmdTrayWith(trayHost host, const std::vector<std::string>& args, base::Writer& out,
                base::Writer& err);

}  // namespace agent
