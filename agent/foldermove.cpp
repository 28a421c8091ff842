// The folder move as a task of the running agent: the walk of the photos, the run of
// one job with its record kept up to date, and the jobs found at start.
#include "agent/foldermove.h"

#include <optional>

#include "agent/cmdutil.h"
#include "agent/host/hostpath.h"
#include "agent/host/rights.h"
#include "agent/routing.h"
#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/unicode.h"
#include "config/lock.h"
#include "i18n/i18n.h"
#include "ingest/destination.h"
#include "ingest/library.h"
#include "ingest/moves.h"

namespace agent {

namespace {

// Files a face creates to prove that a user may write into a folder.
constexpr std::string_view kProofPrefix = ".quillbrook-preuve-";

// Progress is saved at most about once a second while files move. Saves forced by a rename are
// separate and are not delayed by this.
constexpr base::Duration kSaveEvery = std::chrono::seconds(1);

// A function-local static, so the hook exists before its first use whatever the order of
// initialisation. It stays empty until setMoveHook fills it.
std::function<void(std::string_view, const moveJob&)>& moveHook() {
  static std::function<void(std::string_view, const moveJob&)> hook;
  return hook;
}

// Calls the hook only when one is set. The points reached are "file", "rebased" and "switched".
void reached(std::string_view point, const moveJob& job) {
  if (moveHook()) moveHook()(point, job);
}

// Folder names the walk never enters: the work folder by its exact name (so "2024/.Quillbrook" is
// still walked), any name beginning with '@' or '#', and the two Windows system folders matched
// whatever their letter case.
bool skippedDir(std::string_view name) {
  return name == ingest::kWorkDirName || name.starts_with('@') || name.starts_with('#') ||
         base::EqualFold(name, "$RECYCLE.BIN") ||
         base::EqualFold(name, "System Volume Information");
}

// Files that are never photos: the marker, leftover copies ending with the copy suffix, and write
// proofs whose names begin with kProofPrefix.
bool skippedFile(std::string_view name) {
  return name == ingest::kMarkerName || name.ends_with(ingest::kCopySuffix) ||
         name.starts_with(kProofPrefix);
}

// Walks dir depth first, in the order ReadDir returns its entries. rel is built with "/" whatever
// the platform's separator, so it can key job.Renamed and match the stored paths. top is true only
// for the first call.
base::Result<void> walkTree(const std::string& dir, const std::string& rel, bool top,
                            const photoVisit& visit) {
  auto entries = base::ReadDir(dir);
  // A folder that cannot be listed ends the whole walk only at the top, where a missing folder
  // gives its not-exist error. A sub-folder that cannot be listed is passed over silently.
  if (!entries) {
    if (top) return base::Fail(entries.error());
    return {};
  }
  for (const base::DirEntry& e : *entries) {
    const std::string path = base::JoinPath(dir, e.name);
    const std::string r = rel.empty() ? e.name : rel + "/" + e.name;
    // Lstat, not Stat, so a link is neither followed nor visited. Links, pipes and other special
    // files match neither branch below. An entry that cannot be stat'd is skipped.
    auto st = base::Lstat(path);
    if (!st) continue;
    if (S_ISDIR(st->st_mode)) {
      if (skippedDir(e.name)) continue;
      // An error from a deeper level, whether the visit's own or its cancellation, goes straight
      // up and stops the walk at every level.
      QB_RETURN_IF_ERROR(walkTree(path, r, false, visit));
    } else if (S_ISREG(st->st_mode)) {
      if (skippedFile(e.name)) continue;
      QB_RETURN_IF_ERROR(visit(path, r, *st));
    }
  }
  return {};
}

// Same device and inode: one file reached through two paths, such as a hard link or the same
// folder named twice.
bool sameInode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The photos folder path of a relative path with "/" separators.
std::string under(std::string_view photos, std::string_view rel) {
  // JoinPath is left to turn the "/" of rel into whatever this platform writes.
  return base::JoinPath(photos, rel);
}

// ---- the rewrite of the stored paths -----------------------------------------------

// What Library::Rebase makes of one stored path: the old prefix replaced by the new
// one, then the new name of a file that had to take one.
std::string rebased(const std::string& path, std::string_view oldPrefix, std::string_view newPrefix,
                    const std::map<std::string, std::string>& renamed) {
  // Empty stored paths stay empty. The queries in kStoredColumns never return them anyway.
  if (path.empty()) return path;
  std::string q = path;
  // Example: with oldPrefix "" and newPrefix "Fernhollow/", "a/b.jpg" becomes
  // "Fernhollow/a/b.jpg". Every path starts with an empty prefix, so then every path gets the new
  // one.
  if (q.starts_with(oldPrefix)) q = std::string(newPrefix) + q.substr(oldPrefix.size());
  // Renamed is keyed by the path relative to the photos folder. With {"a/b.jpg": "a/b (2).jpg"},
  // "Fernhollow/a/b.jpg" becomes "Fernhollow/a/b (2).jpg". A path that already began with
  // newPrefix gets the lookup too.
  if (q.starts_with(newPrefix)) {
    auto it = renamed.find(q.substr(newPrefix.size()));
    if (it != renamed.end()) q = std::string(newPrefix) + it->second;
  }
  return q;
}

// One table column that holds stored paths. `all` lists every non-empty value with its item id;
// `one` reads the value of one id.
struct storedColumn {
  std::string_view table, column, all, one;
};
// The order here decides which row findWitness picks, and rebaseApplied looks its witness up again
// by the same table and column.
constexpr storedColumn kStoredColumns[] = {
    {"items", "path", "SELECT item_id, path FROM items WHERE path <> ''",
     "SELECT path FROM items WHERE item_id = ?"},
    {"trash", "path", "SELECT item_id, path FROM trash WHERE path <> ''",
     "SELECT path FROM trash WHERE item_id = ?"},
    {"trash", "trash_path", "SELECT item_id, trash_path FROM trash WHERE trash_path <> ''",
     "SELECT trash_path FROM trash WHERE item_id = ?"},
};

// The first stored path that the rewrite changes; an empty Table when it changes none.
base::Result<moveRebase> findWitness(const sqlitedb::DB& db, std::string_view oldPrefix,
                                     std::string_view newPrefix,
                                     const std::map<std::string, std::string>& renamed) {
  // Goes through the columns in order and returns the first row that the rewrite would change,
  // with Done false. Because that row's value after the rewrite is known, reading it back later
  // tells whether the rewrite was committed.
  for (const storedColumn& c : kStoredColumns) {
    QB_ASSIGN_OR_RETURN(sqlitedb::Rows rows, db.Query(c.all));
    for (;;) {
      QB_ASSIGN_OR_RETURN(bool more, rows.Next());
      if (!more) break;
      std::string id, path;
      QB_RETURN_IF_ERROR(rows.Scan(id, path));
      std::string after = rebased(path, oldPrefix, newPrefix, renamed);
      // Rows the rewrite leaves as they are cannot serve as a witness, since their value is the
      // same before and after.
      if (after != path) {
        return moveRebase{std::string(c.table), std::string(c.column), id, path, after, false};
      }
    }
  }
  return moveRebase{};
}

// Whether the rewrite that w describes has been committed.
base::Result<bool> rebaseApplied(const sqlitedb::DB& db, const moveRebase& w) {
  // A witness already marked Done needs no database read.
  if (w.Done) return true;
  if (w.Table.empty()) return false;  // applying it again changes nothing
  for (const storedColumn& c : kStoredColumns) {
    if (c.table != w.Table || c.column != w.Column) continue;
    // The witness row is read again by its id, in the column it was found in.
    auto row = db.QueryRow(c.one, w.ItemID);
    if (!row) {
      // A witness row that has since gone away counts as not applied. rebaseOnce then picks a new
      // witness and runs the rewrite.
      if (base::Is(row.error(), sqlitedb::ErrNoRows())) return false;
      return base::Fail(row.error());
    }
    std::string now;
    QB_RETURN_IF_ERROR(row->Scan(now));
    // The row holding its expected After value means the rewrite was committed. It still holding
    // its Before value means it was not.
    return now == w.After;
  }
  // A recorded table and column that match none of kStoredColumns count as not applied.
  return false;
}

// Rewrites the stored paths once: the row that tells whether it was applied is on disk
// before the transaction begins.
base::Result<void> rebaseOnce(const platform::Paths& p, const ingest::Library& lib, moveJob& job,
                              std::string_view oldPrefix, std::string_view newPrefix) {
  // A witness from an earlier run is checked first, so the rewrite never runs twice. A second run
  // would prefix again: with oldPrefix "" and newPrefix "Fernhollow/", "a.jpg" would end up as
  // "Fernhollow/Fernhollow/a.jpg".
  if (job.Rebase) {
    QB_ASSIGN_OR_RETURN(bool applied, rebaseApplied(lib.db(), *job.Rebase));
    if (applied) {
      if (!job.Rebase->Done) {
        // Only the flag is missing from the record. A failed save here is ignored, because the
        // witness row gives the same answer next time.
        job.Rebase->Done = true;
        (void)saveMoveJob(p, job);
      }
      return {};
    }
  }
  // The order is: record the new witness, which must succeed; rewrite; fire the hook; mark Done. A
  // crash between the rewrite and the final save leaves Done false, and the next run's
  // rebaseApplied finds the row already holding After.
  QB_ASSIGN_OR_RETURN(moveRebase w, findWitness(lib.db(), oldPrefix, newPrefix, job.Renamed));
  job.Rebase = w;
  QB_RETURN_IF_ERROR(saveMoveJob(p, job));
  QB_RETURN_IF_ERROR(lib.Rebase(oldPrefix, newPrefix, job.Renamed));
  reached("rebased", job);
  job.Rebase->Done = true;
  (void)saveMoveJob(p, job);  // the row tells it anyway
  return {};
}

// ---- one file -------------------------------------------------------------------------

// Where MoveFile will put src when asked for target: target itself when it is free,
// the same file or holds the same bytes; else the first free numbered name. `same` is
// set when target already holds src's bytes.
base::Result<std::string> plannedName(const std::string& src, const struct stat& st,
                                      const std::string& target, bool& same) {
  // `same` is reset first, so every error return leaves it false.
  same = false;
  auto tst = base::Lstat(target);
  if (!tst) {
    // A free name is used as it is. Any other stat error fails the file.
    if (base::IsNotExist(tst.error())) return target;
    return base::Fail(tst.error());
  }
  // The target is src itself, for instance when both folders reach the same file. Nothing needs
  // copying.
  if (sameInode(st, *tst)) {
    same = true;
    return target;
  }
  // A file already there with the same bytes is reused under its own name. With keep set, src is
  // not copied at all.
  QB_ASSIGN_OR_RETURN(bool identical, ingest::sameContent(src, st, target, *tst));
  if (identical) {
    same = true;
    return target;
  }
  // A different file holds the name, so src takes the next free numbered name, such as "conflit
  // (2).jpg".
  return ingest::freeName(target);
}

// Falls back to the path as given when it cannot be made relative to photos.
std::string relTo(std::string_view photos, std::string_view path) {
  auto r = base::RelPath(photos, path);
  return r ? *r : std::string(path);
}

}  // namespace

// Replaces any earlier hook. Passing nullptr clears it again.
void setMoveHook(std::function<void(std::string_view, const moveJob&)> hook) {
  moveHook() = std::move(hook);
}

// samePath first, so the folder itself matches however it is written (trailing "/", or letter case
// where that is ignored).
bool inside(std::string_view path, std::string_view folder) {
  if (samePath(path, folder)) return true;
  const std::string p = base::CleanPath(path);
  const std::string f = base::CleanPath(folder);
  // The prefix ends with "/" so that "/srv/photos2" is not inside "/srv/photos". A folder "/"
  // already ends with it, so "/x" is inside "/". Cleaning first makes "/srv/photos/../x" "/srv/x",
  // which is outside.
  const std::string prefix = f.ends_with('/') ? f : f + "/";
  // A path no longer than prefix can only be the folder itself, which samePath has already
  // decided.
  if (p.size() <= prefix.size()) return false;
  std::string_view head(p.data(), prefix.size());
  // Letter case is ignored only when kIgnoreCase is set.
  return kIgnoreCase ? base::EqualFold(head, prefix) : head == prefix;
}

// Climbs the parents until one is an existing directory. A file in the way does not count, so
// "a/fichier/x" gives "a".
std::string existingAncestor(std::string_view path) {
  std::string p = base::CleanPath(path);
  for (;;) {
    if (base::IsDir(p)) return p;
    std::string parent = base::DirName(p);
    // DirName of the top returns the top itself. The loop ends there and returns it whether or not
    // it exists.
    if (parent == p) return p;
    p = std::move(parent);
  }
}

// A drive is any ASCII letter followed by ':'. Its case is kept: "d:" gives "d:", "C:\\Users\\ana"
// gives "C:".
std::string windowsVolumeName(std::string_view path) {
  auto sep = [](char c) { return c == '\\' || c == '/'; };
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    return std::string(path.substr(0, 2));
  }
  // \\server\share: two separators, a server name, a separator, a share name.
  if (path.size() >= 5 && sep(path[0]) && sep(path[1]) && !sep(path[2]) && path[2] != '.' &&
      path[2] != '?') {
    size_t i = 2;
    // i stops at the separator after the server name, or at the end.
    while (i < path.size() && !sep(path[i]))
      ++i;
    // A server with no share, as in "\\nas" where i reaches the end, or a doubled separator after
    // it, gives "".
    if (i + 1 >= path.size() || sep(path[i + 1])) return {};
    size_t j = i + 1;
    // j stops after the share name. "\\nas\photos\2024" gives "\\nas\photos", with the separators
    // as written.
    while (j < path.size() && !sep(path[j]))
      ++j;
    return std::string(path.substr(0, j));
  }
  return {};
}

std::string volumeName(std::string_view path) {
#if defined(_WIN32)
  std::string v = windowsVolumeName(path);
  // A path that begins with two separators but is not a valid share gives "" rather than the
  // current drive.
  const bool uncLike = path.size() >= 2 && (path[0] == '/' || path[0] == '\\') &&
                       (path[1] == '/' || path[1] == '\\');
  if (!v.empty() || uncLike) return v;
  // A path rooted without a drive ("\Photos") or relative lies on the current drive.
  auto cwd = base::AbsPath(".");
  return cwd ? windowsVolumeName(*cwd) : std::string();
#else
  (void)path;
  // Outside Windows no path has a volume.
  return {};
#endif
}

bool sameVolume(std::string_view a, std::string_view b) {
#if defined(_WIN32)
  // Both paths are cleaned first. An empty volume for a makes the answer false, even when b's is
  // empty too.
  std::string va = volumeName(base::CleanPath(a));
  return !va.empty() && base::EqualFold(va, volumeName(base::CleanPath(b)));
#else
  // A target that does not exist yet is judged by its nearest existing ancestor's device. If
  // either stat fails, the answer is false.
  auto sa = base::Stat(existingAncestor(a));
  auto sb = base::Stat(existingAncestor(b));
  return sa && sb && sa->st_dev == sb->st_dev;
#endif
}

// Example: root "/d" and photos "/d/Fernhollow" give "Fernhollow/". A photos folder equal to root
// gives "", as does a RelPath failure.
std::string relPrefix(std::string_view root, std::string_view photos) {
  auto rel = base::RelPath(root, photos);
  if (!rel || *rel == ".") return {};
  return *rel + "/";
}

// The walk starts at the top with an empty rel, so a folder that cannot be listed fails it.
base::Result<void> walkPhotos(std::string_view folder, const photoVisit& visit) {
  return walkTree(std::string(folder), "", true, visit);
}

photoCount photosSize(std::string_view folder) {
  photoCount n;
  (void)walkPhotos(folder, [&](const std::string&, const std::string&, const struct stat& st) {
    // The walk's error is dropped, so the counts stand for what was visited before any failure.
    ++n.files;
    n.bytes += st.st_size;
    return base::Result<void>{};
  });
  return n;
}

moveOutcome moveProfile(const base::Context& ctx, const platform::Paths& p, moveJob& job,
                        const logging::Logger& parent) {
  // Every line logged during this run carries the target folder.
  const logging::Logger log = parent.With({{"déplacement", job.To}});
  // Any error left by an earlier run is cleared. failed() records the new one with state
  // kMoveFailed and saves as best it can.
  job.Err.clear();
  auto failed = [&](const base::Error& err) {
    log.Warn("déplacement des photos arrêté", {{"erreur", err}});
    job.State = kMoveFailed;
    job.Err = err.text();
    (void)saveMoveJob(p, job);
    return moveOutcome::kFailed;
  };

  auto cfg = loadConfig(p);
  if (!cfg) return failed(cfg.error());
  auto prof = cfg->Profile(job.Profile);
  if (!prof) return failed(prof.error());

  // Old and new photos roots, and the stored-path prefixes that relPrefix derives from them for
  // the rewrite.
  const std::string oldPhotos = ingest::PhotosRoot(job.From);
  const std::string newPhotos = ingest::PhotosRoot(job.To);
  const std::string oldPrefix = relPrefix(job.From, oldPhotos);
  const std::string newPrefix = relPrefix(job.To, newPhotos);
  // The destination handed to OpenLibrary is the new folder, both on resumption and after the
  // files moved.
  auto dest = std::make_shared<const ingest::Destination>(ingest::Destination{job.To, job.Profile});

  // A run that stopped after the profile was switched only has the cleaning left.
  bool switched = false;
  // A run that stopped after the profile already names To: when the witness shows the rewrite
  // committed, the files, the rewrite and the switch are all skipped. An error reading the witness
  // counts as not switched.
  if (samePath(prof->dest_dir, job.To) && job.Rebase) {
    auto lib = ingest::OpenLibrary(itemsDBPath(p, job.Profile, *cfg), dest, log);
    if (!lib) return failed(lib.error());
    auto applied = rebaseApplied(lib->db(), *job.Rebase);
    (void)lib->Close();
    switched = applied && *applied;
  }

  if (!switched) {
    // Otherwise the profile must still name From. A profile changed by someone else since the job
    // was recorded stops the move.
    if (!samePath(prof->dest_dir, job.From)) {
      return failed(i18n::Errorf("le dossier du profil a changé entre-temps (%s)", prof->dest_dir));
    }
    // A missing photos folder must mean an empty one, never an unplugged disk.
    if (auto ok = ingest::Destination{job.From, job.Profile}.Check(); !ok) {
      // Fails when the old destination's Check does not pass.
      return failed(
          i18n::Errorf("l'ancien dossier est indisponible (disque débranché ?) : %w", ok.error()));
    }
    // Sets up the new folder as this profile's destination before any file goes there.
    if (auto d = ingest::InitDestination(job.To, job.Profile, false); !d) return failed(d.error());
    // Files are copied, and the old ones kept, unless deletion was asked for and both folders are
    // on one volume. Across volumes with deletion, the originals go only in the cleaning after the
    // switch.
    const bool keep = !job.DeleteOld || !sameVolume(job.From, job.To);
    log.Info(
        "déplacement des photos",
        {{"de", oldPhotos}, {"vers", newPhotos}, {"fichiers", job.Files}, {"octets", job.Bytes}});

    // Each run counts only the files it walks. A resumed run therefore ends with Done below Files
    // when earlier moves emptied part of the old folder.
    job.Done = 0;
    job.DoneBytes = 0;
    base::Time lastSave = base::Time::Now();
    auto moveOne = [&](const std::string& src, const std::string& rel,
                       const struct stat& st) -> base::Result<void> {
      // The context is checked before each file, so a cancel stops the walk at the next file with
      // the context's error.
      if (auto e = ctx.Err()) return base::Fail(e);
      const std::string wanted = under(newPhotos, rel);
      std::string target = wanted;
      bool same = false;
      // A name chosen by an earlier run is reused as it is, so the file lands where the stored
      // paths will point, even if that name has since become taken.
      if (auto it = job.Renamed.find(rel); it != job.Renamed.end()) {
        target = under(newPhotos, it->second);
      } else {
        auto planned = plannedName(src, st, wanted, same);
        if (!planned) return base::Fail(base::Errorf("%s : %w", rel, planned.error()));
        if (*planned != wanted) {
          // The new name goes on record before the file takes it: a crash right after
          // must not leave a photo whose stored path names another file.
          job.Renamed[rel] = relTo(newPhotos, *planned);
          QB_RETURN_IF_ERROR(saveMoveJob(p, job));
          target = *planned;
        }
      }
      std::string placed = target;
      // Nothing is copied when the target already holds these bytes and the old file is kept.
      // Otherwise MoveFile places it, and keep chooses copy over move.
      if (!(same && keep)) {
        ingest::MoveResult r = ingest::MoveFile(src, target, keep);
        // MoveFile may report a path other than the planned one. That name is recorded, and saved,
        // before any error of MoveFile is reported.
        if (!r.Path.empty()) placed = r.Path;
        if (!r.Path.empty() && placed != wanted) {
          std::string name = relTo(newPhotos, placed);
          if (job.Renamed[rel] != name) {
            job.Renamed[rel] = name;
            QB_RETURN_IF_ERROR(saveMoveJob(p, job));
          }
        }
        if (r.Err) return base::Fail(base::Errorf("%s : %w", rel, r.Err));
      }
      job.Done++;
      job.DoneBytes += st.st_size;
      reached("file", job);
      base::Time now = base::Time::Now();
      // Errors of this periodic save are ignored; the next one, or the final save, writes the
      // progress.
      if (now.Sub(lastSave) > kSaveEvery) {
        (void)saveMoveJob(p, job);
        lastSave = now;
      }
      return {};
    };
    base::Result<void> walked;
    // A missing old photos folder leaves nothing to walk and counts as success. Its availability
    // was already checked above.
    if (base::Exists(oldPhotos)) walked = walkPhotos(oldPhotos, moveOne);
    // A cancel is checked before the walk's error, so a stop is kStopped, not kFailed. The state
    // stays "en cours" with the progress saved, for the next start.
    if (ctx.Err()) {
      (void)saveMoveJob(p, job);
      return moveOutcome::kStopped;
    }
    if (!walked) return failed(walked.error());

    // The library is opened only once every file is in place. It is closed before the rewrite's
    // result is looked at.
    auto lib = ingest::OpenLibrary(itemsDBPath(p, job.Profile, *cfg), dest, log);
    if (!lib) return failed(lib.error());
    auto rb = rebaseOnce(p, *lib, job, oldPrefix, newPrefix);
    (void)lib->Close();
    if (!rb) return failed(rb.error());
  }

  // The stored paths now name the new folder: the profile must follow, or the next
  // start must finish the switch; it never goes back to the old folder with them.
  if (!samePath(prof->dest_dir, job.To)) {
    // The configuration is reloaded under the change lock instead of reusing cfg. Only dest_dir is
    // changed, and everything else is saved as the file holds it now.
    auto saved = [&]() -> base::Result<void> {
      QB_ASSIGN_OR_RETURN(config::ChangeLock held, config::LockChanges(p.config));
      QB_ASSIGN_OR_RETURN(config::Config now, loadConfig(p));
      QB_ASSIGN_OR_RETURN(config::Profile pr, now.Profile(job.Profile));
      pr.dest_dir = job.To;
      QB_RETURN_IF_ERROR(now.UpdateProfile(pr));
      return config::Save(p.config, now);
    }();
    // kWaiting keeps the state "en cours" and only records the error, so the next start runs the
    // job again. That run finds Rebase done and does not rewrite a second time.
    if (!saved) {
      base::Error err = i18n::Errorf(
          "photos déplacées, mais le profil n'a pas pu passer au nouveau dossier (%w) : le "
          "déplacement se terminera au prochain démarrage de l'agent",
          saved.error());
      log.Warn("déplacement des photos inachevé", {{"erreur", err}});
      job.Err = err.text();
      (void)saveMoveJob(p, job);
      return moveOutcome::kWaiting;
    }
  }
  reached("switched", job);

  // A failure to set the new folder's rights is logged, but does not stop the move.
  if (auto ok = secureDestination(job.To, prof->owner_sid); !ok) {
    log.Warn("droits du nouveau dossier non appliqués", {{"erreur", ok.error()}});
  }
  (void)base::Remove(base::JoinPath(job.From, ingest::kMarkerName));
  // The old marker goes first, so the old folder is no longer a destination. Its work folder is
  // kept only when the new folder lies inside it.
  const std::string oldWork = base::JoinPath(job.From, ingest::kWorkDirName);
  if (!inside(job.To, oldWork)) (void)base::RemoveAll(oldWork);

  if (job.DeleteOld) {
    (void)walkPhotos(
        oldPhotos,
        [&](const std::string& src, const std::string& rel,
            const struct stat& st) -> base::Result<void> {
          // The copy is looked for under the name it took in Renamed, else under its own relative
          // path.
          auto it = job.Renamed.find(rel);
          const std::string copy = under(newPhotos, it != job.Renamed.end() ? it->second : rel);
          auto cst = base::Stat(copy);
          // Only a file whose copy is there, of its size, and not the file itself seen
          // through another path.
          if (cst && S_ISREG(cst->st_mode) && cst->st_size == st.st_size && !sameInode(*cst, st)) {
            (void)base::Remove(src);
          }
          return {};
        });
    // Empty folders left by the deletion are removed.
    ingest::RemoveEmptyDirs(oldPhotos, false);
  }

  // The job is done; Finished is stamped and the record saved one last time.
  job.State = kMoveDone;
  job.Err.clear();
  job.Finished = base::Time::Now();
  (void)saveMoveJob(p, job);
  log.Info("photos déplacées", {{"fichiers", job.Done}, {"octets", job.DoneBytes}});
  return moveOutcome::kFinished;
}

void runMove(const base::Context& ctx, const platform::Paths& p, const moveJob& job,
             const logging::Logger& log, const restartFunc& restart) {
  // A copy, since moveProfile changes the job it is given.
  moveJob j = job;
  moveOutcome o = moveProfile(ctx, p, j, log);
  // A restart is asked for only on kFinished or kFailed. kStopped and kWaiting leave the job for
  // the next start without one.
  if ((o == moveOutcome::kFinished || o == moveOutcome::kFailed) && restart) restart();
}

base::Result<std::vector<pendingMove>> pendingMoves(const platform::Paths& p,
                                                    const config::Config& cfg,
                                                    const logging::Logger& log) {
  std::vector<pendingMove> out;
  // Profiles are taken in AllProfiles order. A missing or unreadable record, or one not "en
  // cours", is passed over.
  for (const config::Profile& prof : cfg.AllProfiles()) {
    auto job = loadMoveJob(p, prof.id);
    if (!job || !job->Running()) continue;
    out.push_back(
        {prof.id, [p, job = *job, log](const base::Context& ctx, const restartFunc& restart) {
           runMove(ctx, p, job, log, restart);
         }});
  }
  return out;
}

}  // namespace agent
