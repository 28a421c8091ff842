// The command table, the dispatcher, and the usage and version texts.
#include "agent/dispatch.h"

#include <mutex>

#include "agent/badge.h"
#include "agent/cmdutil.h"
#include "agent/devicecmds.h"
#include "agent/dsmcgi.h"
#include "agent/foldermove.h"
#include "agent/installer.h"
#include "agent/keybackup.h"
#include "agent/modes.h"
#include "agent/profilecmds.h"
#include "agent/relayglue.h"
#include "agent/routing.h"
#include "agent/svccmds.h"
#include "agent/tray.h"
#include "base/format.h"
#include "base/path.h"
#include "base/unicode.h"
#include "i18n/i18n.h"
#include "update/update.h"
#include "version/version.h"

namespace agent {

namespace {

// Each command joins the table with its handler. Rows keep this order, which the usage
// follows: install, uninstall, start, stop, status, run, pair, devices, revoke,
// profiles, profile, trash, resend, set-dest, move, export-key, import-key, relay,
// settings, tray, then the hidden service, msi-install, dsm-cgi, docker, dsm-icons,
// msi-uninstall.
constexpr command kCommands[] = {
    {"install", "installe l'agent comme service et le démarre", cmdInstall},
    {"uninstall", "arrête et désinstalle le service (--purge : oublie aussi clés et appairages)",
     cmdUninstall},
    {"start", "démarre le service", cmdStart},
    {"stop", "arrête le service", cmdStop},
    {"status", "affiche l'état de l'agent", cmdStatus},
    {"run", "lance l'agent au premier plan (essais, debug)", cmdRun},
    {"pair", "affiche le QR code d'appairage (valable 10 min)", cmdPair},
    {"devices", "liste les appareils appairés", cmdDevices},
    {"revoke", "révoque un appareil", cmdRevoke},
    {"profiles", "liste les profils (une personne = un dossier et ses appareils)", cmdProfiles},
    {"profile", "ajoute, renomme, retire un profil, ou y rattache un appareil", cmdProfile},
    {"trash", "corbeille des photos supprimées des appareils (list, restore, confirm, ignore)",
     cmdTrash},
    {"resend", "demande aux appareils de tout renvoyer (photos effacées, ordinateur réinstallé)",
     cmdResend},
    {"set-dest", "choisit le dossier de destination", cmdSetDest},
    {"move", "déplace les photos vers un autre dossier ou disque", cmdMove},
    {"export-key", "exporte la clé de secours (protégée par une phrase de passe)", cmdExportKey},
    {"import-key", "restaure la clé de secours", cmdImportKey},
    {"relay", "relais cloud du profil : état, activer (on --email …), arrêter (off)", cmdRelay},
    {"settings", "ouvre la page de réglages dans le navigateur", cmdSettings},
    {"tray", "icône de la zone de notification (lancée à l'ouverture de session)", cmdTray},
    {"service", "point d'entrée du service", cmdService, true},
    {"msi-install", "action d'installation du MSI", cmdMSIInstall, true},
    {"dsm-cgi", "page du paquet Synology (CGI de DSM)", cmdDSMCGI, true},
    {"docker", "point d'entrée de l'image Docker", cmdDocker, true},
    {"dsm-icons", "icônes du paquet Synology", cmdDSMIcons, true},
    {"msi-uninstall", "action de désinstallation du MSI", cmdMSIUninstall, true},
};

// A function-local static, so the mutex exists on first use whatever the order of static
// initialisation; it guards programPath() for setProgramPath and isTrayBinary.
std::mutex& programMu() {
  static std::mutex mu;
  return mu;
}
// Empty until setProgramPath is called; isTrayBinary then falls back to update::Executable().
std::string& programPath() {
  static std::string path;
  return path;
}

// Linear scan with exact, case-sensitive comparison, so "Alpha" does not find "alpha"; on a
// duplicated name the earlier row wins, and an empty table or unknown word yields nullptr.
const command* find(std::span<const command> table, std::string_view name) {
  for (const command& c : table) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// The name is left-justified in 11 columns and followed by one space, e.g. "run" becomes "  run"
// plus nine spaces before the translated help; a longer name is not cut, it pushes its help to the
// right.
void line(base::Writer& w, std::string_view name, std::string_view help) {
  (void)w.Write(base::Sprintf("  %-11s %s\n", name, i18n::D(help)));
}

}  // namespace

std::span<const command> commands() {
  return kCommands;
}

// Header with kProgram, then the non-hidden rows in table order, then "version", then the
// --state-dir note; hidden rows stay dispatchable through run.
void usage(std::span<const command> table, base::Writer& w) {
  (void)w.Write(i18n::D("Usage : %s <commande> [options]\n\nCommandes :\n", kProgram));
  for (const command& c : table) {
    if (!c.hidden) line(w, c.name, c.help);
  }
  // "version" has no row: run answers it before looking in the table, so it is listed by hand
  // after the rows.
  line(w, "version", "affiche la version");
  (void)w.Write(
      i18n::D("\nChaque commande accepte --state-dir DIR (ou $QUILLBROOK_STATE_DIR) : un dossier "
              "unique\nà la place des emplacements du système (essais, plusieurs agents).\n"));
}

void usage(base::Writer& w) {
  usage(commands(), w);
}

// Checks run in a fixed order: empty args, help words, version words, table lookup, unknown word;
// because the help and version words are tested first, a row with one of those names would never
// be reached.
int run(std::span<const command> table, const std::vector<std::string>& args, base::Writer& out,
        base::Writer& err, bool trayBinary) {
  if (args.empty()) {
    if (trayBinary) {
      // The tray companion starts with no argument at all; a table without the tray
      // command reports it like any command it lacks.
      if (const command* tray = find(table, "tray")) return tray->handler({}, out, err);
      // Passing trayBinary false ends the recursion: the second call finds no "tray" row either
      // and prints the unknown-command error with usage, exit 2.
      return run(table, {"tray"}, out, err, false);
    }
    // With no command word, the usage goes to the error stream and the exit code is 2, not 0 as
    // for an explicit help.
    usage(table, err);
    return kExitUsage;
  }
  const std::string& word = args.front();
  if (word == "-h" || word == "help" || word == "--help") {
    usage(table, out);
    return kExitOK;
  }
  // Prints two lines, the version string and update::Describe(""), both on out with exit 0.
  if (word == "-v" || word == "version" || word == "--version") {
    (void)out.Write(version::String() + "\n" + update::Describe("") + "\n");
    return kExitOK;
  }
  if (const command* c = find(table, word)) {
    // The handler sees only the arguments after its word, and its return value becomes the process
    // exit code unchanged.
    return c->handler(std::vector<std::string>(args.begin() + 1, args.end()), out, err);
  }
  (void)err.Write(i18n::D("%s : commande inconnue %q\n\n", kProgram, word));
  // The unknown word is quoted with %q, so control characters appear escaped, and the full usage
  // follows on err.
  usage(table, err);
  return kExitUsage;
}

int run(const std::vector<std::string>& args, base::Writer& out, base::Writer& err) {
  // Uses the program's own table and decides the no-argument case from the recorded or executable
  // path.
  return run(commands(), args, out, err, isTrayBinary());
}

// Stores the path under programMu so that isTrayBinary can read it from another thread.
void setProgramPath(std::string path) {
  std::lock_guard lock(programMu());
  programPath() = std::move(path);
}

bool isTrayName(std::string_view path) {
  // Only the base name counts, lower-cased, searched for "tray" anywhere:
  // "/opt/qb/QuillBrook-TRAY.exe" matches, "/opt/tray/quillbrook" does not, and "" does not.
  return base::ToLower(base::BaseName(path)).find("tray") != std::string::npos;
}

bool isTrayBinary() {
  std::string path;
  {
    std::lock_guard lock(programMu());
    path = programPath();
  }
  // The name it was started by, so that a link named for the tray counts; the file
  // itself when that is unknown.
  if (path.empty()) {
    auto exe = update::Executable();
    // When the executable path cannot be found either, the program is treated as the ordinary
    // agent.
    if (!exe) return false;
    path = *exe;
  }
  return isTrayName(path);
}

}  // namespace agent
