// Folder moves of the local controller: recording a job after checking the new folder,
// acknowledging a job that ended, and starting a failed one again.
#include "agent/cmdutil.h"
#include "agent/controller.h"
#include "agent/foldermove.h"
#include "agent/routing.h"
#include "base/file.h"
#include "base/path.h"
#include "base/unicode.h"
#include "i18n/i18n.h"
#include "ingest/destination.h"
#include "ingest/disk.h"

namespace agent {

// The checks run in order and the first failure returns without saving anything. Only after all of
// them pass is the job file written and the agent restarted.
base::Result<void> localController::MoveTo(std::string_view folder, bool deleteOld) const {
  QB_ASSIGN_OR_RETURN(profResult r, prof());
  const config::Profile& prof = r.prof;
  if (prof.dest_dir.empty()) {
    return base::Fail(
        i18n::New("ce profil n'a pas encore de dossier des photos : en choisir un d'abord"));
  }
  // A job file that cannot be loaded counts as no running move here.
  if (auto job = loadMoveJob(p, prof.id); job && job->Running()) {
    return base::Fail(i18n::New("un déplacement est déjà en cours"));
  }
  const std::string_view trimmed = base::TrimSpace(folder);
  auto abs = base::AbsPath(trimmed);
  // A blank entry or a path that AbsPath cannot resolve both give the same request to choose a
  // folder.
  if (trimmed.empty() || !abs) return base::Fail(i18n::New("choisir le nouveau dossier"));
  const std::string target = base::CleanPath(*abs);
  const std::string from = base::CleanPath(prof.dest_dir);

  const std::string oldPhotos = ingest::PhotosRoot(from);
  const std::string newPhotos = ingest::PhotosRoot(target);
  // The old root's work folder goes once the move is done: the new folder must not be
  // inside it either.
  if (samePath(target, from) || inside(newPhotos, oldPhotos) || inside(oldPhotos, newPhotos) ||
      inside(target, base::JoinPath(from, ingest::kWorkDirName))) {
    return base::Fail(
        i18n::Errorf("choisir un dossier en dehors de %s (et qui ne le contient pas)", oldPhotos));
  }
  // The target may not lie inside another profile's folder, nor contain one; profiles without a
  // folder are skipped.
  for (const config::Profile& other : r.cfg.AllProfiles()) {
    if (other.id == prof.id || other.dest_dir.empty()) continue;
    if (inside(target, other.dest_dir) || inside(other.dest_dir, target)) {
      return base::Fail(i18n::Errorf("c'est le dossier du profil « %s »", other.name));
    }
  }
  // The old folder must pass Destination::Check, since the move reads the photos from it.
  if (auto ok = ingest::Destination{from, prof.id}.Check(); !ok) {
    return base::Fail(
        i18n::Errorf("l'ancien dossier est indisponible (disque débranché ?) : %w", ok.error()));
  }
  const std::string ancestor = existingAncestor(target);
  // When the target sits on a named volume and its nearest existing ancestor is absent, the error
  // names the volume.
  if (const std::string vol = volumeName(target);
      !vol.empty() && ancestor != target && !base::Exists(ancestor)) {
    return base::Fail(i18n::Errorf("%s n'existe pas (disque absent ?)", vol));
  }
  // A marker found in the target that carries a different non-empty AgentID makes the folder
  // belong to another installation, so the move is refused.
  if (auto m = ingest::Destination{target, prof.id}.readMarker();
      m && !m->AgentID.empty() && m->AgentID != prof.id) {
    return base::Fail(i18n::New("ce dossier appartient à une autre installation de Fernhollow"));
  }

  const photoCount n = photosSize(oldPhotos);
  // A rename needs no room; a copy (another disk, or the old folder kept) needs the
  // photos' size and a margin.
  if (!deleteOld || !sameVolume(from, ancestor)) {
    if (auto free = ingest::FreeSpace(ancestor);
        free && *free < static_cast<uint64_t>(n.bytes) + kMoveSpareBytes) {
      return base::Fail(i18n::Errorf("pas assez de place : %s à déplacer, %s libres",
                                     humanBytes(static_cast<uint64_t>(n.bytes)),
                                     humanBytes(*free)));
    }
  }

  moveJob job;
  job.Profile = prof.id;
  job.From = from;
  job.To = target;
  job.DeleteOld = deleteOld;
  job.State = std::string(kMoveRunning);
  job.Files = n.files;
  job.Bytes = n.bytes;
  job.Started = base::Time::Now();
  QB_RETURN_IF_ERROR(p.MkdirAll());
  QB_RETURN_IF_ERROR(saveMoveJob(p, job));
  restartAgent();
  return {};
}

base::Result<void> localController::MoveAck() const {
  QB_ASSIGN_OR_RETURN(profResult r, prof());
  auto job = loadMoveJob(p, r.prof.id);
  if (!job) {
    // A missing job file means there is nothing to acknowledge, which counts as success; any other
    // load error is returned.
    if (base::IsNotExist(job.error())) return {};
    return base::Fail(job.error());
  }
  // A running job cannot be acknowledged. A finished or failed one has its file deleted.
  if (job->Running()) return base::Fail(i18n::New("le déplacement est en cours"));
  return base::Remove(moveJobPath(p, r.prof.id));
}

base::Result<void> localController::MoveRetry() const {
  QB_ASSIGN_OR_RETURN(profResult r, prof());
  QB_ASSIGN_OR_RETURN(moveJob job, loadMoveJob(p, r.prof.id));
  // Only a failed job restarts; any other state returns success without changes. A missing job
  // file is an error here, unlike in MoveAck.
  if (job.State != kMoveFailed) return {};
  job.State = std::string(kMoveRunning);
  job.Err.clear();
  QB_RETURN_IF_ERROR(saveMoveJob(p, job));
  restartAgent();
  return {};
}

}  // namespace agent
