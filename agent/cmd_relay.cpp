// The relay command: a profile's cloud relay zone shown, opened with an e-mail address
// and a password, closed, and a fetch asked for.
#include <algorithm>

#include "agent/cmdutil.h"
#include "agent/controller.h"
#include "agent/relayglue.h"
#include "agent/ttyinput.h"
#include "base/file.h"
#include "base/format.h"
#include "i18n/i18n.h"

namespace agent {

namespace {

// Strips only trailing CR and LF characters, any number of them: "pw\r\n" becomes "pw". Other
// whitespace is kept.
std::string withoutLineEnds(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n'))
    s.pop_back();
  return s;
}

void printLine(base::Writer& w, std::string_view text) {
  (void)w.Write(std::string(text) + "\n");
}

// The zone part of the profile's status.
void zoneReport(base::Writer& out, const ctlStatus& st) {
  // Reports one of three states: no zone, a zone awaiting e-mail confirmation, or an active zone.
  // An active zone also shows the last fetch when known, and a key warning until the key is
  // exported.
  if (!st.RelayZone) {
    printLine(out, i18n::D("Relais cloud : pas activé pour ce profil (quillbrook relay on --email "
                           "ADRESSE)."));
    return;
  }
  const ctlRelayZone& z = *st.RelayZone;
  if (z.Pending) {
    print(out, i18n::D("Relais cloud : en attente de confirmation ; ouvrir l'e-mail envoyé à %s "
                       "et cliquer sur le lien.\n",
                       z.Email));
    return;
  }
  print(out, i18n::D("Relais cloud : actif, compte %s (zone %s).\n", z.Email, z.AccountID));
  if (st.RelayFetch) {
    auto t = st.RelayFetch->LastRun.Local().Date();
    print(out, i18n::D("Dernier passage : %s ; %d récupérée(s), %d en attente.\n",
                       base::Sprintf("%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day,
                                     t.hour, t.minute, t.second),
                       st.RelayFetch->Fetched, st.RelayFetch->Waiting));
  }
  if (!st.KeyExported) {
    printLine(out, i18n::D("Important : sauvegarder la clé de secours (quillbrook export-key) ; "
                           "sans elle, les photos en attente sur le relais seraient perdues si "
                           "l'ordinateur était réinstallé."));
  }
}

}  // namespace

// The password comes from the given file if there is one. Otherwise it is one line of standard
// input when that is not a terminal. Otherwise it is a hidden prompt written on prompt. Standard
// input with nothing to read is an error.
base::Result<std::string> readAccountPassword(std::string_view file, base::Writer& prompt) {
  if (!file.empty()) {
    QB_ASSIGN_OR_RETURN(std::string text, base::ReadFile(file));
    return withoutLineEnds(std::move(text));
  }
  if (!stdinIsTerminal()) {
    QB_ASSIGN_OR_RETURN(stdinLine line, readStdinLine());
    if (!line.any) {
      return base::Fail(
          i18n::New("mot de passe attendu sur l'entrée standard (ou --password-file)"));
    }
    return std::move(line.text);
  }
  return readHiddenLine(prompt, i18n::D("Mot de passe du compte du relais : "));
}

int cmdRelay(const std::vector<std::string>& args, base::Writer& out, base::Writer& err) {
  constexpr std::string_view kCmd = "relay";
  cmdFlags f = flagSet(kCmd, err,
                       "relay [--state-dir DIR] [--profile P] [status | on --email ADRESSE "
                       "[--password-file F] | off | check]");
  std::string* profile = profileFlag(*f.set);
  std::string* email =
      f.set->String("email", "", std::string(i18n::D("adresse e-mail du compte du relais (on)")));
  std::string* passwordFile =
      f.set->String("password-file", "",
                    std::string(i18n::D("lire le mot de passe dans ce fichier (sinon : saisie)")));
  // The sub-command may stand anywhere; the last one given counts.
  std::string sub = "status";
  std::vector<std::string> rest;
  // Sub-command words are pulled out before flag parsing, so "on --email X" and "--email X on"
  // both select on.
  for (const std::string& a : args) {
    if (a == "on" || a == "off" || a == "status" || a == "check") {
      sub = a;
    } else {
      rest.push_back(a);
    }
  }
  // Whatever remains must be flags only.
  if (!parse(*f.set, rest, 0)) return 2;
  auto p = paths(*f.stateDir);
  if (!p) return fail(err, kCmd, p.error());
  localController c(*p, false, nullptr, *profile);

  // off and check act and return. on falls through to the status report so the new zone's state is
  // shown, and status only reports.
  if (sub == "off") {
    if (auto done = c.RelayDisconnect(); !done) return fail(err, kCmd, done.error());
    printLine(out, i18n::D("Ce profil n'utilise plus le relais cloud."));
    return 0;
  }
  if (sub == "check") {
    if (auto done = c.RelayCheck(); !done) return fail(err, kCmd, done.error());
    printLine(out, i18n::D("Vérification demandée : le service récupère les photos en attente du "
                           "relais dans 15 secondes au plus."));
    return 0;
  }
  if (sub == "on") {
    // The address is checked before any password is read, so no prompt appears without one.
    if (email->empty()) return fail(err, kCmd, i18n::New("--email obligatoire"));
    // The prompt is written on err, keeping standard output for the report.
    auto password = readAccountPassword(*passwordFile, err);
    if (!password) return fail(err, kCmd, password.error());
    if (auto done = c.RelayActivate(*email, *password); !done) {
      return fail(err, kCmd, done.error());
    }
  }
  auto st = c.Status();
  if (!st) return fail(err, kCmd, st.error());
  zoneReport(out, *st);
  return 0;
}

}  // namespace agent
