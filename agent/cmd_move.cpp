// The move command: records a folder move for the running agent, starts a failed one
// again, or clears the record of one that ended.
#include "agent/cmdutil.h"
#include "agent/controller.h"
#include "agent/foldermove.h"
#include "i18n/i18n.h"

namespace agent {

// Sends one of three requests to the profile's controller: --retry, --ok, or a move to the given
// folder. The controller is built like the other commands' one, outside the agent process and with
// no restart.
int cmdMove(const std::vector<std::string>& args, base::Writer& out, base::Writer& err) {
  constexpr std::string_view kCmd = "move";
  cmdFlags f = flagSet(kCmd, err,
                       "move [--state-dir DIR] [--profile P] [--keep] <dossier> | --retry | --ok");
  std::string* profile = profileFlag(*f.set);
  bool* keep = f.set->Bool("keep", false, std::string(i18n::D("garder l'ancien dossier (copie)")));
  bool* retry =
      f.set->Bool("retry", false, std::string(i18n::D("reprendre un déplacement arrêté")));
  bool* ok = f.set->Bool(
      "ok", false,
      std::string(i18n::D("effacer le compte rendu (déplacement terminé ou abandonné)")));
  auto positionals = parseInterspersed(*f.set, args);
  if (!positionals) return 2;
  // A folder is required exactly when neither --retry nor --ok is set; with either of them, no
  // positional is allowed.
  if (positionals->size() != ((*retry || *ok) ? 0u : 1u)) {
    f.set->Usage();
    return 2;
  }

  auto p = paths(*f.stateDir);
  if (!p) return fail(err, kCmd, p.error());
  localController c(*p, false, nullptr, *profile);
  base::Result<void> r;
  // When both --retry and --ok are set, --retry wins.
  if (*retry) {
    r = c.MoveRetry();
  } else if (*ok) {
    r = c.MoveAck();
  } else {
    // Without --keep the second argument is true, and with --keep it is false, which keeps the old
    // folder as a copy.
    r = c.MoveTo(positionals->front(), !*keep);
  }
  if (!r) return fail(err, kCmd, r.error());
  // --ok only clears a record, so nothing is printed. A retry or a new move prints the follow-up
  // hint.
  if (*ok && !*retry) return 0;
  (void)out.Write(
      i18n::D("Déplacement commencé par l'agent. Suivre avec « %s status ».\n", kProgram));
  return 0;
}

}  // namespace agent
