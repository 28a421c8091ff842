// The settings command: the local settings pages on a loopback port, entered through
// one single-use link, served until the user interrupts the command.
#include <memory>

#include "agent/cmdutil.h"
#include "agent/controller.h"
#include "agent/host/shell.h"
#include "agent/profilecmds.h"
#include "agent/settings.h"
#include "agent/signals.h"
#include "agent/userpipe.h"
#include "i18n/i18n.h"
#include "logging/logging.h"
#include "platform/paths.h"

namespace agent {

int cmdSettings(const std::vector<std::string>& args, base::Writer& out, base::Writer& err) {
  constexpr std::string_view kCmd = "settings";
  cmdFlags f =
      flagSet(kCmd, err, "settings [--state-dir DIR] [--no-browser] [--photos] [--profile P]");
  auto& fs = *f.set;
  bool* noBrowser = fs.Bool("no-browser", false,
                            std::string(i18n::D("afficher l'adresse sans ouvrir le navigateur")));
  bool* photos = fs.Bool("photos", false, std::string(i18n::D("ouvrir la page photos")));
  std::string* profile = profileFlag(fs);
  if (!parse(fs, args, 0)) return 2;
  // An ordinary user's command: no administrator check. Without an override folder the
  // pages act through the running service, which alone may open its files.
  auto p = platform::Resolve(*f.stateDir);
  if (!p) return fail(err, kCmd, p.error());
  logging::Logger log(logging::Translated(logging::Text(
      std::shared_ptr<base::Writer>(&err, [](base::Writer*) {}), logging::Level::kInfo)));
  controllerPtr ctl;
  if (p->override_dir) {
    ctl = std::make_shared<localController>(*p, false, nullptr, "");
  } else {
    ctl = std::make_shared<pipeController>();
  }

  // Before the server's thread starts, so that every thread leaves the signals to the
  // watcher.
  auto sig = notifyContext(base::Context::Background());
  if (!sig) return fail(err, kCmd, sig.error());
  auto srv = newSettingsServer(ctl, log);
  srv->pick = [](std::string_view initial, std::string_view title) {
    return pickFolder(initial, title);
  };
  srv->openLocal = [](std::string_view path) { return openInShell(path); };
  auto ln = srv->listen();
  if (!ln) {
    sig->watch->Stop();
    return fail(err, kCmd, ln.error());
  }
  const std::string link = srv->EntryURLFor(*photos ? "photos" : "", *profile);
  (void)out.Write(
      i18n::D("Réglages Fernhollow : %s\n(lien à usage unique ; Ctrl+C pour fermer)\n", link));
  if (!*noBrowser) {
    if (auto opened = openInShell(link); !opened) {
      (void)err.Write(
          i18n::D("Navigateur non ouvert (%v) : ouvrir l'adresse ci-dessus.\n", opened.error()));
    }
  }
  while (!sig->ctx.Done())
    (void)sig->ctx.SleepFor(std::chrono::hours(1));
  sig->watch->Stop();
  (*ln)->Close();
  return 0;
}

}  // namespace agent
