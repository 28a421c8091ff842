// The commands pair, devices, revoke, resend and trash, and the helpers they share
// with the status and profile commands.
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>

#include "agent/cmdutil.h"
#include "agent/controller.h"
#include "agent/devicecmds.h"
#include "agent/qrcode.h"
#include "agent/relayglue.h"
#include "agent/runagent.h"
#include "agent/tabwriter.h"
#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "i18n/i18n.h"

namespace agent {

namespace {

// Spaces left between columns when alignColumns pads the devices table.
constexpr int kTablePadding = 2;

// "2006-01-02" and "2006-01-02 15:04:05" in local time.
std::string localDate(const base::Time& t) {
  // Both helpers convert to local time before reading the calendar fields, and zero-pad them:
  // month 3 and day 7 print as 03 and 07.
  auto c = t.Local().Date();
  return base::Sprintf("%04d-%02d-%02d", c.year, c.month, c.day);
}
std::string localDateTime(const base::Time& t) {
  auto c = t.Local().Date();
  return base::Sprintf("%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute,
                       c.second);
}

// A controller for the commands: beside the agent, not in its process, no restart.
localController commandController(const platform::Paths& p, std::string_view profile) {
  return localController(p, false, nullptr, std::string(profile));
}

}  // namespace

// Reports whether something accepts a TCP connection on the agent's listen address within about
// one second. An empty listen_host means 127.0.0.1. Only a connection is attempted; nothing is
// sent.
bool listening(const config::Config& cfg) {
  namespace asio = boost::asio;
  const std::string host = cfg.listen_host.empty() ? "127.0.0.1" : cfg.listen_host;
  const std::string port = std::to_string(cfg.ListenPort());
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  asio::ip::tcp::socket sock(io);
  bool connected = false;
  // Both paths end here. The connect handler sets connected only on success, so a refused,
  // unreachable or unfinished attempt leaves it false.
  auto dial = [&](const auto& endpoints) {
    asio::async_connect(sock, endpoints,
                        [&](const boost::system::error_code& ec, const asio::ip::tcp::endpoint&) {
                          connected = !ec;
                        });
  };
  // An address (what the setting almost always holds) is dialled at once: the resolver
  // runs on a thread of its own, whose start alone can take much of the second on a
  // loaded machine.
  boost::system::error_code not_address;
  // make_address fails on a host name, which then goes to the resolver instead.
  const asio::ip::address addr = asio::ip::make_address(host, not_address);
  if (!not_address) {
    // The endpoint needs the port as a 16-bit number, while the resolver path takes it as text.
    dial(std::array{asio::ip::tcp::endpoint(addr, static_cast<uint16_t>(cfg.ListenPort()))});
  } else {
    resolver.async_resolve(host, port,
                           [&](const boost::system::error_code& ec,
                               const asio::ip::tcp::resolver::results_type& found) {
                             // A resolve error skips the dial, so connected stays false.
                             if (!ec) dial(found);
                           });
  }
  // Whatever has not finished within the second is abandoned with the context.
  io.run_for(std::chrono::seconds(1));
  // Closing cancels a connect still pending. Its error is ignored, since only the flag is
  // returned.
  boost::system::error_code ignored;
  sock.close(ignored);
  return connected;
}

// Text for the PROFIL column. An unassigned device gets a warning, and so does a device whose
// profile id no longer resolves in the configuration. Every other device gets its profile's name.
std::string deviceProfileName(const config::Config& cfg, const lan::Device& d) {
  if (d.ProfileID == lan::kUnassignedProfile) return "⚠ à rattacher";
  auto prof = cfg.Profile(d.ProfileID);
  if (!prof) return std::string(i18n::D("⚠ profil retiré"));
  return prof->name;
}

base::Result<void> renameDevice(const platform::Paths& p, std::string_view key,
                                std::string_view newName) {
  // The devices are listed inside a block, so the registry handle is released before the
  // configuration is loaded and the controller is called.
  std::vector<lan::Device> all;
  {
    QB_ASSIGN_OR_RETURN(lan::Devices reg, openDevices(p));
    QB_ASSIGN_OR_RETURN(all, reg.List());
  }
  QB_ASSIGN_OR_RETURN(config::Config cfg, loadConfig(p));
  std::vector<lan::Device> match;
  // A key matches a device's ID or its name. Revoked devices never match, so a revoked device that
  // shares a name with an active one does not make the key ambiguous.
  for (lan::Device& d : all) {
    if (!d.Revoked && (d.ID == key || d.Name == key)) match.push_back(std::move(d));
  }
  if (match.empty()) return base::Fail(lan::ErrUnknownDevice());
  // With two active devices named "Tel", the key "Tel" fails as errSeveralDevices(2, "Tel") and
  // neither device is renamed.
  if (match.size() > 1) return base::Fail(errSeveralDevices(match.size(), key));
  const lan::Device& d = match.front();
  // An empty ProfileID stands for the main profile, cfg.agent_id. The rename goes to the
  // controller of the device's own profile, never the one given by --profile.
  const std::string profile = d.ProfileID.empty() ? cfg.agent_id : d.ProfileID;
  return commandController(p, profile).RenameDevice(d.ID, newName);
}

// Makes a single-use pairing for the chosen profile. It writes the pairing's QR code as a PNG file
// and to the terminal, then prints its text and its expiry. It warns when the agent is not
// listening. No positional arguments are accepted.
int cmdPair(const std::vector<std::string>& args, base::Writer& out, base::Writer& err) {
  constexpr std::string_view kCmd = "pair";
  cmdFlags f = flagSet(kCmd, err, "pair [--state-dir DIR] [--profile P] [--png FICHIER]");
  std::string* profile = profileFlag(*f.set);
  std::string* png = f.set->String(
      "png", "",
      i18n::D("image PNG du QR code (défaut : %s dans le dossier d'état)", kPairImageName));
  if (!parse(*f.set, args, 0)) return 2;

  auto p = paths(*f.stateDir);
  if (!p) return fail(err, kCmd, p.error());
  auto cfg = publicConfig(*p);
  if (!cfg) return fail(err, kCmd, cfg.error());
  auto prof = cfg->Profile(*profile);
  if (!prof) return fail(err, kCmd, prof.error());
  auto pairing = makePairing(*p, *cfg, *prof);
  if (!pairing) return fail(err, kCmd, pairing.error());

  // The profile line appears only when the configuration lists profiles.
  if (!cfg->profiles.empty()) {
    print(out, i18n::D("Profil : %s (les photos de cet appareil iront dans %s)\n", prof->name,
                       prof->dest_dir));
  }
  // The image carries a live pair code: only the owner may read it, and a reader
  // never finds it half-written.
  const std::string image = png->empty() ? base::JoinPath(p->state, kPairImageName) : *png;
  if (auto written = base::WriteFileAtomic(image, pairing->PNG, {.mode = 0600}); !written) {
    return fail(err, kCmd, written.error());
  }
  // The terminal QR code is encoded from pairing->Text, the same text printed below. The PNG comes
  // ready-made in pairing->PNG.
  auto sym = qrEncode(pairing->Text);
  if (!sym) return fail(err, kCmd, sym.error());
  print(out, qrTerminal(*sym));

  // Only the hour and minute of the expiry are shown, in local time, for example 14:05.
  auto until = pairing->Expires.Local().Date();
  print(out, i18n::D("\nScanner ce QR code avec l'appareil (valable jusqu'à %s, une seule fois).\n",
                     base::Sprintf("%02d:%02d", until.hour, until.minute)));
  print(out, i18n::D("Image : %s\n", image));
  print(out, i18n::D("Contenu (pour wrenbox pair) :\n%s\n", pairing->Text));
  // The check runs after everything else is printed. A failed check only adds a warning; the exit
  // code stays 0.
  if (!listening(*cfg)) {
    print(out, i18n::D("\n⚠ L'agent ne répond pas sur le port %d : lancer « %s start » (ou « %s "
                       "run ») pour que l'appairage aboutisse.\n",
                       cfg->ListenPort(), kProgram, kProgram));
  }
  return 0;
}

// Has three forms. With no words it lists the devices. "view <device> on|off" sets whether a
// device may see its profile's photos. "rename <device> <name>" renames one device. Options may
// stand between the words.
int cmdDevices(const std::vector<std::string>& args, base::Writer& out, base::Writer& err) {
  constexpr std::string_view kCmd = "devices";
  cmdFlags f = flagSet(kCmd, err,
                       "devices [--state-dir DIR] [--profile P] [view <appareil> on|off | rename "
                       "<appareil> <nom>]");
  std::string* profile = profileFlag(*f.set);
  auto words = parseInterspersed(*f.set, args);
  // Any other shape prints the usage and exits 2. For example, "view tel" has only two words and
  // is rejected here.
  if (!words || !(words->empty() ||
                  (words->size() == 3 && ((*words)[0] == "view" || (*words)[0] == "rename")))) {
    f.set->Usage();
    return 2;
  }
  auto p = paths(*f.stateDir);
  if (!p) return fail(err, kCmd, p.error());

  // rename finds the device and its profile through renameDevice and ignores --profile.
  if (!words->empty() && (*words)[0] == "rename") {
    const std::string& device = (*words)[1];
    const std::string& name = (*words)[2];
    if (auto done = renameDevice(*p, device, name); !done) return fail(err, kCmd, done.error());
    print(out, i18n::D("Appareil %q renommé %q ; son dossier de photos aussi.\n", device, name));
    return 0;
  }
  if (!words->empty()) {  // view
    const std::string& device = (*words)[1];
    const std::string& value = (*words)[2];
    bool allowed;
    // oui and non are accepted alongside on and off; any other value is a usage error.
    if (value == "on" || value == "oui") {
      allowed = true;
    } else if (value == "off" || value == "non") {
      allowed = false;
    } else {
      f.set->Usage();
      return 2;
    }
    // Unlike rename, view goes through the controller of the --profile profile and passes the
    // device exactly as typed.
    if (auto done = commandController(*p, *profile).SetCanView(device, allowed); !done) {
      return fail(err, kCmd, done.error());
    }
    print(out, allowed ? i18n::D("L'appareil %q peut voir les photos de son profil.\n", device)
                       : i18n::D("L'appareil %q ne peut plus voir les photos.\n", device));
    return 0;
  }

  std::vector<lan::Device> list;
  {
    auto reg = openDevices(*p);
    if (!reg) return fail(err, kCmd, reg.error());
    auto all = reg->List();
    if (!all) return fail(err, kCmd, all.error());
    list = std::move(*all);
  }
  auto cfg = loadConfig(*p);
  if (!cfg) return fail(err, kCmd, cfg.error());
  // With --profile, devices of other profiles are dropped; an empty ProfileID counts as the main
  // profile cfg->agent_id. An unknown profile fails the command. Revoked devices stay listed.
  if (!profile->empty()) {
    auto prof = cfg->Profile(*profile);
    if (!prof) return fail(err, kCmd, prof.error());
    std::erase_if(list, [&](const lan::Device& d) {
      return (d.ProfileID.empty() ? cfg->agent_id : d.ProfileID) != prof->id;
    });
  }
  // The list is empty either because nothing is paired or because the profile filter removed every
  // device.
  if (list.empty()) {
    print(out, i18n::D("Aucun appareil appairé. Lancer %s pair.\n", kProgram));
    return 0;
  }
  // Rows are tab-separated until alignColumns pads them into columns. The header's column order
  // must match the Sprintf fields below.
  std::string table(i18n::D("IDENTIFIANT\tNOM\tDOSSIER\tPROFIL\tAPPAIRÉ LE\tVU LE\tPHOTOS\tÉTAT"));
  table += "\n";
  for (const lan::Device& d : list) {
    table +=
        base::Sprintf("%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", d.ID, d.Name, d.Folder,
                      deviceProfileName(*cfg, d), localDate(d.CreatedAt), localDateTime(d.LastSeen),
                      d.CanView ? "voit" : "non", d.Revoked ? "révoqué" : "actif");
  }
  print(out, alignColumns(table, kTablePadding));
  return 0;
}

// Revokes exactly one device, named by id or name, in the registry. It then tells the relay, under
// the device's profile.
int cmdRevoke(const std::vector<std::string>& args, base::Writer& out, base::Writer& err) {
  constexpr std::string_view kCmd = "revoke";
  cmdFlags f = flagSet(kCmd, err, "revoke [--state-dir DIR] <identifiant|nom>");
  if (!parse(*f.set, args, 1)) return 2;
  auto p = paths(*f.stateDir);
  if (!p) return fail(err, kCmd, p.error());
  lan::Device d;
  {
    auto reg = openDevices(*p);
    if (!reg) return fail(err, kCmd, reg.error());
    auto revoked = reg->Revoke(f.set->Args().front());
    if (!revoked) return fail(err, kCmd, revoked.error());
    d = std::move(*revoked);
  }
  // An empty ProfileID means the main profile. If the configuration fails to load, the profile
  // stays empty and the error is not reported.
  std::string profile = d.ProfileID;
  if (profile.empty()) {
    if (auto cfg = loadConfig(*p)) profile = cfg->agent_id;
  }
  // The local revocation is already done when the relay is told, and nothing from this step is
  // checked.
  relayRevokeDevice(*p, profile, d.ID);
  print(out, i18n::D("Appareil %q (%s) révoqué : il ne peut plus rien envoyer.\n", d.Name, d.ID));
  return 0;
}

// Asks devices to send their photos again: every device, or only the one given by --device.
int cmdResend(const std::vector<std::string>& args, base::Writer& out, base::Writer& err) {
  constexpr std::string_view kCmd = "resend";
  cmdFlags f =
      flagSet(kCmd, err, "resend [--state-dir DIR] [--profile P] [--device identifiant|nom]");
  std::string* device =
      f.set->String("device", "", std::string(i18n::D("un seul appareil (défaut : tous)")));
  std::string* profile = profileFlag(*f.set);
  if (!parse(*f.set, args, 0)) return 2;
  auto p = paths(*f.stateDir);
  if (!p) return fail(err, kCmd, p.error());

  // With --profile, the request goes through that profile's controller, which returns a count.
  // Without it, the registry marks the devices itself and returns them. An empty --device means
  // all devices.
  if (!profile->empty()) {
    ctlCount n = commandController(*p, *profile).Resend(*device);
    if (n.Err) return fail(err, kCmd, n.Err);
    print(out, i18n::D("Renvoi demandé à %d appareil(s) du profil.\n", n.Count));
    return 0;
  }
  std::vector<lan::Device> marked;
  {
    auto reg = openDevices(*p);
    if (!reg) return fail(err, kCmd, reg.error());
    auto m = reg->MarkResend(*device);
    if (!m) return fail(err, kCmd, m.error());
    marked = std::move(*m);
  }
  // An empty result from MarkResend is reported as having no paired device.
  if (marked.empty()) {
    print(out, std::string(i18n::D("Aucun appareil appairé : rien à demander.")) + "\n");
    return 0;
  }
  for (const lan::Device& d : marked) {
    print(out, i18n::D("Renvoi demandé à %q (%s).\n", d.Name, d.ID));
  }
  print(out, std::string(i18n::D("À leur prochaine connexion, les appareils renverront les photos "
                                 "qu'ils ont encore ;\nseules celles qui manquent dans le dossier "
                                 "seront réécrites, à leur ancienne place.")) +
                 "\n");
  return 0;
}

// Lists, restores, confirms or ignores a profile's trash through its controller. With no word, it
// lists.
int cmdTrash(const std::vector<std::string>& args, base::Writer& out, base::Writer& err) {
  constexpr std::string_view kCmd = "trash";
  cmdFlags f = flagSet(kCmd, err,
                       "trash [--state-dir DIR] [--profile P] [list | restore <id>|all | confirm "
                       "| ignore]");
  std::string* profile = profileFlag(*f.set);
  // More than two positional words prints the usage and exits 2.
  if (!f.set->Parse(args) || f.set->NArg() > 2) {
    f.set->Usage();
    return 2;
  }
  const std::vector<std::string> words = f.set->Args();
  const std::string word = words.empty() ? "list" : words[0];
  // restore needs its second word, an id or all. list, confirm and ignore need none.
  if (!(word == "list" || (word == "restore" && words.size() == 2) || word == "confirm" ||
        word == "ignore")) {
    f.set->Usage();
    return 2;
  }
  auto p = paths(*f.stateDir);
  if (!p) return fail(err, kCmd, p.error());
  localController c = commandController(*p, *profile);

  if (word == "list") {
    auto entries = c.Trash();
    if (!entries) return fail(err, kCmd, entries.error());
    if (entries->empty()) {
      print(out, std::string(i18n::D("Corbeille vide.")) + "\n");
      return 0;
    }
    for (const ingest::TrashEntry& e : *entries) {
      // Pending entries carry no trash date, so a marker takes the date's place.
      if (e.Pending) {
        print(out, i18n::D("  en attente  %s  %s\n", e.ItemID, e.Path));
      } else {
        print(out, base::Sprintf("  %s  %s  %s\n", localDate(e.TrashedAt), e.ItemID, e.Path));
      }
    }
    return 0;
  }
  if (word == "restore") {
    // The argument is passed as typed, the word all included. The count returned is the number of
    // photos put back.
    ctlCount n = c.TrashRestore(words[1]);
    if (n.Err) return fail(err, kCmd, n.Err);
    print(out, i18n::D("%d photo(s) remise(s) à leur place.\n", n.Count));
    return 0;
  }
  // confirm and ignore share one controller call, true for confirm and false for ignore. The count
  // is then reported as photos trashed or kept.
  const bool confirm = word == "confirm";
  ctlCount n = c.TrashConfirm(confirm);
  if (n.Err) return fail(err, kCmd, n.Err);
  print(out, confirm ? i18n::D("%d photo(s) mise(s) à la corbeille.\n", n.Count)
                     : i18n::D("%d photo(s) gardée(s) à leur place.\n", n.Count));
  return 0;
}

}  // namespace agent
