#include "agent/installer.h"

#include "agent/cmdutil.h"
#include "agent/svccmds.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "config/config.h"
#include "i18n/i18n.h"
#include "platform/host.h"
#include "platform/syscmd.h"
#include "platform/winerror.h"
#include "winui/winui.h"

namespace agent {

base::Result<std::string> sharedDesktop::Executable() {
  return executable();
}

bool sharedDesktop::Elevated() {
  return processElevated();
}

base::Result<uint32_t> sharedDesktop::RunElevated(std::string_view program,
                                                  const std::vector<std::string>& args) {
  return winui::RunElevated(program, args);
}

int sharedDesktop::Message(std::string_view text, uint32_t flags) {
  return winui::Message(text, flags);
}

base::Error sharedDesktop::Run(std::string_view name, const std::vector<std::string>& args) {
  return platform::execRunner(name, args).err;
}

std::string sharedDesktop::Getenv(std::string_view name) {
  return platform::SystemHost().Getenv(name);
}

msiAccount msiAccountFor(std::string_view user, std::string_view userDomain) {
  msiAccount a{std::string(base::TrimSpace(user)), false};
  // The installer passes its logon user, which is the system account for a machine
  // deployment (or a computer account ending in "$"): nobody to give the photos to.
  if (a.account.empty() || base::EqualFold(a.account, "SYSTEM") ||
      base::EqualFold(a.account, "Système") || a.account.ends_with("$")) {
    a.noUser = true;
    return a;
  }
  if (a.account.find('\\') == std::string::npos && !userDomain.empty() &&
      !base::EqualFold(userDomain, "NT AUTHORITY")) {
    a.account = std::string(userDomain) + "\\" + a.account;
  }
  return a;
}

std::vector<char16_t> envBlock(const std::vector<std::string>& entries) {
  std::vector<char16_t> block;
  for (const std::string& e : entries) {
    if (e.find('\0') != std::string::npos) continue;
    const std::u16string w = winui::Utf16(e);
    block.insert(block.end(), w.begin(), w.end());
    block.push_back(0);
  }
  block.push_back(0);
  return block;
}

namespace {

// A Windows path cleaned lexically, with backslashes.
std::string cleanWindowsPath(std::string_view p) {
  std::string s(p);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  s = base::CleanPath(s);
  for (char& c : s) {
    if (c == '/') c = '\\';
  }
  return s;
}

// The folder of a program path, written with either separator, and a file beside it.
std::string folderOf(std::string_view exe) {
  const size_t cut = exe.find_last_of("\\/");
  return cut == std::string_view::npos ? std::string() : std::string(exe.substr(0, cut));
}
std::string besideExe(std::string_view exe, std::string_view name) {
  const size_t cut = exe.find_last_of("\\/");
  return std::string(exe.substr(0, cut == std::string_view::npos ? 0 : cut + 1)) +
         std::string(name);
}

void endTrays(installerDesktop& d) {
  // No tray running makes taskkill fail: nothing to report.
  (void)d.Run("taskkill", {"/F", "/IM", std::string(kTrayExe)});
}

}  // namespace

void removeProgramDir(std::string_view dir, installerDesktop& d) {
  const std::string programFiles = d.Getenv("ProgramFiles");
  if (programFiles.empty()) return;
  const std::string folder = cleanWindowsPath(dir);
  if (!base::EqualFold(folder, cleanWindowsPath(programFiles + "\\QuillBrook"))) return;
  // A quote cannot be part of a Windows path; one here would end the quoted folder
  // name of the command line early.
  if (folder.find('"') != std::string::npos) return;
  // The interpreter outlives this process: it waits about three seconds (four echo
  // requests to the loopback address) so that the program file is no longer in use.
  (void)d.StartDetached("cmd", "/c ping -n 4 127.0.0.1 >nul & rmdir /s /q \"" + folder + "\"");
}

int msiInstall(const std::vector<std::string>& args, base::Writer& out, base::Writer& err,
               installerDesktop& d) {
  cmdFlags f = flagSet("msi-install", err, "msi-install --user COMPTE");
  std::string* user = f.set->String(
      "user", "",
      std::string(i18n::D("compte qui installe ([LogonUser] ; vide ou SYSTEM : aucun)")));
  if (!parse(*f.set, args, 0)) return 2;
  const msiAccount a = msiAccountFor(*user, d.Getenv("USERDOMAIN"));
  int code = installAgent({.user = a.account, .noUser = a.noUser}, out, err);
  if (code != 0) {
    if (a.noUser) return code;
    // An account that cannot be found must not fail the whole installation: without
    // an owner, the first account that opens the tray creates its own profile.
    code = installAgent({.noUser = true}, out, err);
    if (code != 0) return code;
  }
  auto exe = d.Executable();
  if (!exe) return 0;
  d.LaunchTrayInSession(besideExe(*exe, kTrayExe), {"tray", "--open", "pair"});
  return 0;
}

int msiUninstall(const std::vector<std::string>& args, base::Writer& out, base::Writer& err,
                 installerDesktop& d) {
  constexpr std::string_view kCmd = "msi-uninstall";
  cmdFlags f = flagSet(kCmd, err, "msi-uninstall [--purge=1]");
  std::string* purge = f.set->String(
      "purge", "0", std::string(i18n::D("1 : supprimer aussi clés, configuration et appairages")));
  if (!parse(*f.set, args, 0)) return 2;
  endTrays(d);
  auto p = paths("");
  if (!p) return fail(err, kCmd, p.error());
  if (auto r = uninstallAgent(*p, *purge == "1", out); !r) return fail(err, kCmd, r.error());
  return 0;
}

int guiUninstall(std::string_view stateDir, bool quiet, base::Writer& out, base::Writer& err,
                 installerDesktop& d) {
  constexpr std::string_view kCmd = "uninstall";
  if (!d.Graphical()) return fail(err, kCmd, platform::ErrUnsupported());
  const i18n::Lang lang = i18n::System();
  auto exe = d.Executable();
  if (!exe) return fail(err, kCmd, exe.error());

  if (!d.Elevated()) {
    // The same command again through the elevation prompt; the override folder is
    // not handed on, the elevated run works on the system locations.
    std::vector<std::string> again{"uninstall", "--gui"};
    if (quiet) again.push_back("--quiet");
    auto code = d.RunElevated(*exe, again);
    if (code) return static_cast<int>(*code);
    if (base::Is(code.error(), winui::ErrElevationRefused())) return 2;
    (void)d.Message(i18n::T(lang, "Désinstallation impossible : %s", code.error()), kMbWarning);
    return 1;
  }

  bool purge = false;
  if (!quiet) {
    if (d.Message(i18n::T(lang,
                          "Désinstaller Fernhollow de cet ordinateur ?\n\nVos photos ne "
                          "sont jamais supprimées."),
                  kMbYesNoQuestion) != kIdYes) {
      return 2;
    }
    const int keep = d.Message(
        i18n::T(lang,
                "Garder les appareils appairés et la clé de l'ordinateur ?\n\nOui : une "
                "réinstallation retrouvera tout, sans réappairer les appareils.\nNon : tout est "
                "effacé (les appareils devront être réappairés)."),
        kMbYesNoCancelQuestion);
    if (keep == kIdNo) {
      purge = true;
    } else if (keep != kIdYes) {
      return 2;
    }
  }

  auto p = paths(stateDir);
  if (!p) {
    (void)d.Message(p.error().text(), kMbWarning);
    return 1;
  }
  // Read before the configuration may go with the purge.
  std::vector<std::string> photoDirs;
  if (auto cfg = config::Load(p->config)) {
    for (const config::Profile& prof : cfg->AllProfiles()) {
      if (!prof.dest_dir.empty()) photoDirs.push_back(prof.dest_dir);
    }
  }
  endTrays(d);
  if (auto r = uninstallAgent(*p, purge, out); !r) {
    (void)d.Message(i18n::T(lang, "Désinstallation incomplète : %s", r.error()), kMbWarning);
    return 1;
  }
  (void)d.DeleteUninstallKey();
  if (!quiet) {
    std::string done(i18n::T(lang, "Fernhollow est désinstallé."));
    if (!photoDirs.empty()) {
      done += i18n::T(lang, "\n\nVos photos sont toujours dans :\n%s",
                      base::JoinStrings(photoDirs, "\n"));
    }
    (void)d.Message(done, kMbInformation);
  }
  // Only once the last box is closed: the removal waits about three seconds for this
  // program to end, and a user still reading the box would keep its file in use.
  removeProgramDir(folderOf(*exe), d);
  return 0;
}

int cmdMSIInstall(const std::vector<std::string>& args, base::Writer& out, base::Writer& err) {
  return msiInstall(args, out, err, systemDesktop());
}

int cmdMSIUninstall(const std::vector<std::string>& args, base::Writer& out, base::Writer& err) {
  return msiUninstall(args, out, err, systemDesktop());
}

int guiUninstall(std::string_view stateDir, bool quiet, base::Writer& out, base::Writer& err) {
  return guiUninstall(stateDir, quiet, out, err, systemDesktop());
}

}  // namespace agent
