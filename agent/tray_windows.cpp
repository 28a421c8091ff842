// The tray on the Windows shell: a message-only window owning one notification-area
// icon (Shell_NotifyIconW), its menu built at each click from the items the tray keeps
// (TrackPopupMenu), the session's named mutex, the product's message boxes and the
// detached start of the successor.
#include <windows.h>
// windows.h first
#include <shellapi.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "agent/host/shell.h"
#include "agent/tray.h"
#include "base/win.h"
#include "platform/cmdline.h"
#include "platform/winerror.h"
#include "winui/winui.h"

namespace agent {

namespace {

// Callback message the shell sends to the window for mouse events on the icon; it sits in the
// WM_APP range, so it cannot collide with system messages.
constexpr UINT kIconMessage = WM_APP + 1;  // the icon's mouse events
// Posted by Quit so that DestroyWindow runs on the thread that created the window, which is the
// thread pumping messages in Run.
constexpr UINT kQuitMessage = WM_APP + 2;  // Quit from another thread
constexpr UINT kIconID = 1;
constexpr wchar_t kWindowClass[] = L"QuillBrookTray";

// Must be called right after the failing call, before any other API call overwrites the thread's
// last error.
base::Error lastError() {
  return platform::WinError(static_cast<uint32_t>(GetLastError()));
}

// The 32-pixel image of a one-image ICO container, as the icon's handle.
HICON iconFromICO(std::string_view ico) {
  // Anything shorter than 22 bytes cannot hold the two fields read below, so it yields no icon.
  if (ico.size() < 22) return nullptr;
  auto u32 = [&](size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(ico[at])) |
           static_cast<uint32_t>(static_cast<unsigned char>(ico[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(ico[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(ico[at + 3])) << 24;
  };
  // Two little-endian 32-bit fields at bytes 14 and 18 are taken as the image's size and offset.
  const uint32_t size = u32(14), offset = u32(18);
  // The check compares against ico.size() - offset rather than adding, so a huge size cannot wrap
  // past the bound. For example, with 100 bytes, offset 90 and size 20, 20 > 10 gives nullptr.
  if (offset > ico.size() || size > ico.size() - offset) return nullptr;
  // The API takes a non-const pointer; the bytes are only read.
  auto* bits = reinterpret_cast<PBYTE>(const_cast<char*>(ico.data() + offset));
  return CreateIconFromResourceEx(bits, size, TRUE, 0x00030000, 32, 32, LR_DEFAULTCOLOR);
}

struct menuEntry {
  std::wstring title;
  std::string tooltip;  // kept; the system's menus show none
  bool enabled = true, visible = true, separator = false;
};

// The notification-area tray. The fields after mu_ are shared between the UI thread inside Run and
// callers on other threads.
class winTrayKit final : public trayShell {
 public:
  ~winTrayKit() override {
    if (icon_) DestroyIcon(icon_);
  }

  // Run blocks until the window is destroyed. ready runs on its own thread, and Run joins it
  // before returning.
  base::Result<void> Run(std::function<void()> ready,
                         std::function<void(trayItem)> click) override {
    click_ = std::move(click);
    HINSTANCE inst = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &winTrayKit::proc;
    wc.hInstance = inst;
    wc.lpszClassName = kWindowClass;
    // An already registered class is accepted, so a second Run in the same process still works.
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
      return base::Fail(lastError());
    // this travels as the create parameter and is stored by proc on WM_NCCREATE.
    HWND hwnd = CreateWindowExW(0, kWindowClass, L"Fernhollow", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                nullptr, inst, this);
    if (!hwnd) return base::Fail(lastError());
    {
      // hwnd_ is published under the lock, because data() reads it and SetIcon/SetTooltip may call
      // modify from other threads.
      std::lock_guard lock(mu_);
      hwnd_ = hwnd;
      NOTIFYICONDATAW nid = data(NIF_MESSAGE | NIF_TIP);
      if (!Shell_NotifyIconW(NIM_ADD, &nid)) {
        DestroyWindow(hwnd);
        hwnd_ = nullptr;
        // The window is torn down and hwnd_ cleared, so a later Quit posts nothing.
        return base::Fail(base::New("Shell_NotifyIcon : icône refusée"));
      }
      added_ = true;
    }
    // This covers a Quit that arrived before hwnd_ existed, which found no window to post to.
    if (quit_) PostMessageW(hwnd, kQuitMessage, 0, 0);
    std::thread readyTask(std::move(ready));
    MSG msg;
    // GetMessageW returns 0 on WM_QUIT and -1 on error; both end the loop.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    readyTask.join();
    return {};
  }

  void Quit() override {
    // Only the first call goes on to post the quit message.
    if (quit_.exchange(true)) return;
    std::lock_guard lock(mu_);
    if (hwnd_) PostMessageW(hwnd_, kQuitMessage, 0, 0);
  }

  // Unreadable data leaves the current icon unchanged. The new handle is given to the shell before
  // the old one is destroyed.
  void SetIcon(std::string_view ico) override {
    HICON h = iconFromICO(ico);
    if (!h) return;
    std::lock_guard lock(mu_);
    HICON old = icon_;
    icon_ = h;
    modify(NIF_ICON);
    if (old) DestroyIcon(old);
  }
  void SetTooltip(std::string_view text) override {
    std::lock_guard lock(mu_);
    tip_ = base::Widen(text);
    modify(NIF_TIP);
  }

  // The id is the position in items_. Separators take positions too: AddItem, AddSeparator,
  // AddItem returns ids 0 and 2.
  trayItem AddItem(std::string_view title, std::string_view tooltip) override {
    std::lock_guard lock(mu_);
    items_.push_back({base::Widen(title), std::string(tooltip)});
    return static_cast<trayItem>(items_.size() - 1);
  }
  void AddSeparator() override {
    menuEntry sep;
    sep.separator = true;
    std::lock_guard lock(mu_);
    items_.push_back(std::move(sep));
  }
  void SetTitle(trayItem i, std::string_view title) override {
    edit(i, [&](menuEntry& e) { e.title = base::Widen(title); });
  }
  void SetItemTooltip(trayItem i, std::string_view tooltip) override {
    edit(i, [&](menuEntry& e) { e.tooltip = tooltip; });
  }
  void Enable(trayItem i) override {
    edit(i, [](menuEntry& e) { e.enabled = true; });
  }
  void Disable(trayItem i) override {
    edit(i, [](menuEntry& e) { e.enabled = false; });
  }
  void Hide(trayItem i) override {
    edit(i, [](menuEntry& e) { e.visible = false; });
  }
  void Show(trayItem i) override {
    edit(i, [](menuEntry& e) { e.visible = true; });
  }

  // Runs on the calling thread; nothing here touches mu_.
  int MessageBox(std::string_view text, uint32_t flags) override {
    return winui::Message(text, flags);
  }
  base::Result<std::string> PickFolder(std::string_view initial, std::string_view title) override {
    return pickFolder(initial, title);
  }
  base::Result<void> Open(std::string_view target) override { return openInShell(target); }

 private:
  // Messages that arrive before WM_NCCREATE find no self and get default handling.
  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* self = reinterpret_cast<winTrayKit*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!self) return DefWindowProcW(hwnd, msg, wp, lp);
    switch (msg) {
      case kIconMessage:
        // The low word of lp carries the mouse message; left click, right click and the
        // context-menu key all open the menu.
        if (LOWORD(lp) == WM_RBUTTONUP || LOWORD(lp) == WM_LBUTTONUP ||
            LOWORD(lp) == WM_CONTEXTMENU) {
          self->showMenu(hwnd);
        }
        return 0;
      case kQuitMessage:
        DestroyWindow(hwnd);
        return 0;
      case WM_ENDSESSION:
        // A nonzero wp means the session is really ending.
        if (wp) DestroyWindow(hwnd);
        return 0;
      // Removes the icon, clears hwnd_ and posts WM_QUIT, which ends the loop in Run.
      case WM_DESTROY: {
        std::lock_guard lock(self->mu_);
        if (self->added_) {
          NOTIFYICONDATAW nid = self->data(0);
          Shell_NotifyIconW(NIM_DELETE, &nid);
          self->added_ = false;
        }
        self->hwnd_ = nullptr;
        PostQuitMessage(0);
        return 0;
      }
      default:
        return DefWindowProcW(hwnd, msg, wp, lp);
    }
  }

  // The menu as the items stand now; a choice is handed to the tray without waiting.
  void showMenu(HWND hwnd) {
    // The menu is rebuilt on each click, so edits made since the last one show up.
    HMENU menu = CreatePopupMenu();
    if (!menu) return;
    {
      std::lock_guard lock(mu_);
      for (size_t i = 0; i < items_.size(); ++i) {
        const menuEntry& e = items_[i];
        if (e.separator) {
          AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        } else if (e.visible) {
          // The command id is the index plus one, because TrackPopupMenu returns 0 when nothing is
          // chosen. Hidden items are skipped, but ids keep the original indexes.
          AppendMenuW(menu, MF_STRING | (e.enabled ? MF_ENABLED : MF_GRAYED), i + 1,
                      e.title.c_str());
        }
      }
    }
    POINT pt{};
    GetCursorPos(&pt);
    // Without the foreground the menu would stay open after a click elsewhere.
    SetForegroundWindow(hwnd);
    // TPM_RETURNCMD returns the chosen id directly instead of posting WM_COMMAND; TPM_NONOTIFY
    // suppresses the notification messages.
    UINT cmd = static_cast<UINT>(
        TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, pt.x,
                       pt.y, 0, hwnd, nullptr));
    // Posting a message after the menu returns is the usual companion to SetForegroundWindow for
    // tray menus.
    PostMessageW(hwnd, WM_NULL, 0, 0);
    DestroyMenu(menu);
    // click_ runs on the UI thread after the lock is released, so it may call SetTitle, Enable and
    // the like without deadlocking on mu_.
    if (cmd > 0 && click_) click_(static_cast<trayItem>(cmd - 1));
  }

  // Reads hwnd_, icon_ and tip_; the callers hold mu_.
  NOTIFYICONDATAW data(UINT flags) const {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd_;
    nid.uID = kIconID;
    nid.uFlags = flags;
    nid.uCallbackMessage = kIconMessage;
    nid.hIcon = icon_;
    // The system keeps 127 characters of a tooltip.
    size_t n = std::min(tip_.size(), std::size(nid.szTip) - 1);
    std::copy_n(tip_.data(), n, nid.szTip);
    nid.szTip[n] = 0;
    return nid;
  }
  void modify(UINT flags) {
    // Before NIM_ADD or after NIM_DELETE, changes are only kept in the fields and reach the shell
    // at the next add.
    if (!added_) return;
    NOTIFYICONDATAW nid = data(flags);
    Shell_NotifyIconW(NIM_MODIFY, &nid);
  }
  template <class F>
  void edit(trayItem i, F f) {
    std::lock_guard lock(mu_);
    // Negative or out-of-range ids are ignored silently.
    if (i >= 0 && static_cast<size_t>(i) < items_.size()) f(items_[static_cast<size_t>(i)]);
  }

  std::mutex mu_;
  HWND hwnd_ = nullptr;
  bool added_ = false;
  HICON icon_ = nullptr;
  std::wstring tip_ = L"Fernhollow";
  std::vector<menuEntry> items_;
  std::function<void(trayItem)> click_;
  // Atomic because Quit reads and sets it without the lock.
  std::atomic<bool> quit_{false};
};

}  // namespace

lockTry trySessionLock() {
  lockTry out;
  const std::wstring name = base::Widen(kTrayMutex);
  // With initial ownership requested, a name that already exists still yields a handle, but one
  // this call does not own; GetLastError then reports ERROR_ALREADY_EXISTS.
  HANDLE h = CreateMutexW(nullptr, TRUE, name.c_str());
  const DWORD code = GetLastError();
  if (h && code != ERROR_ALREADY_EXISTS) {
    // Released from the thread that owns it: the command's, which also ends it.
    out.release = [h] {
      ReleaseMutex(h);
      CloseHandle(h);
    };
    return out;
  }
  // The unowned handle is closed. err holds either ERROR_ALREADY_EXISTS or the code from the
  // failed creation.
  if (h) CloseHandle(h);
  out.busy = code == ERROR_ALREADY_EXISTS;
  out.err = platform::WinError(static_cast<uint32_t>(h ? ERROR_ALREADY_EXISTS : code));
  return out;
}

std::string takeRelaunchMarker() {
  const std::wstring name = base::Widen(kTrayRelaunchedEnv);
  wchar_t buf[64];
  // If the value does not fit in 64 characters, n is the needed size (at least 64), and the result
  // is empty.
  DWORD n = GetEnvironmentVariableW(name.c_str(), buf, static_cast<DWORD>(std::size(buf)));
  std::string out = n > 0 && n < std::size(buf) ? base::Narrow(std::wstring_view(buf, n)) : "";
  // The variable is cleared in every case, so processes started later do not inherit it.
  SetEnvironmentVariableW(name.c_str(), nullptr);
  return out;
}

std::unique_ptr<trayShell> systemTrayKit() {
  return std::make_unique<winTrayKit>();
}

base::Result<void> startDetached(const std::string& path, const std::vector<std::string>& args,
                                 const std::vector<std::string>& extraEnv) {
  std::vector<std::string> all{path};
  all.insert(all.end(), args.begin(), args.end());
  // CreateProcessW may write into the command line, so it is passed through the string's non-const
  // data().
  std::wstring line = base::Widen(platform::JoinArgs(all));
  std::wstring exe = base::WidePath(path);
  // The successor inherits our environment; the extra entries are set in it for the
  // start only.
  std::vector<std::wstring> set;
  for (const auto& e : extraEnv) {
    size_t eq = e.find('=');
    // Entries without '=' or with an empty name are skipped.
    if (eq == std::string::npos || eq == 0) continue;
    std::wstring n = base::Widen(e.substr(0, eq));
    SetEnvironmentVariableW(n.c_str(), base::Widen(e.substr(eq + 1)).c_str());
    set.push_back(std::move(n));
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // With no environment block passed, the child copies this process's environment, including the
  // entries just set.
  BOOL ok = CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE,
                           CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
  // The code is saved before SetEnvironmentVariableW can overwrite the last error.
  const DWORD code = GetLastError();
  // The added entries are removed again whether or not the start succeeded.
  for (const auto& n : set)
    SetEnvironmentVariableW(n.c_str(), nullptr);
  if (!ok) return base::Fail(platform::WinError(static_cast<uint32_t>(code)));
  // Both handles are closed at once; the child is never waited on.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

}  // namespace agent
