// The destination marker, its checks and the layout beneath a destination root.
#include "ingest/destination.h"

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/path.h"
#include "base/unicode.h"
#include "i18n/i18n.h"
#include "ingest/disk.h"
#include "ingest/errors.h"
#include "ingest/names.h"

namespace ingest {
namespace {

// A marker is a few dozen bytes; anything far larger is not one.
constexpr size_t kMaxMarker = 64 * 1024;

constexpr std::string_view kPhotosDirNames[] = {"QuillBrook", "Fernhollow", "FernHollow"};

// Reads at most kMaxMarker bytes of Root/kMarkerName. A missing file passes ReadFile's not-exist
// error through unchanged, which Check and InitDestination test for. Invalid JSON, a non-object,
// or a wrongly typed field all fail here. Fields other than the two read are ignored.
base::Result<marker> ReadMarkerAt(std::string_view root) {
  QB_ASSIGN_OR_RETURN(std::string data,
                      base::ReadFile(base::JoinPath(root, kMarkerName), kMaxMarker));
  QB_ASSIGN_OR_RETURN(base::Json j, base::ParseJSON(data));
  base::JsonFields f(j);
  if (!f.ok()) return base::Fail(base::New("json: marker is not an object"));
  marker m;
  QB_RETURN_IF_ERROR(f.Str("agent_id", m.AgentID));
  QB_RETURN_IF_ERROR(f.Time("created_at", m.CreatedAt));
  return m;
}

}  // namespace

base::Result<marker> Destination::readMarker() const {
  return ReadMarkerAt(Root);
}

base::Result<void> Destination::Check() const {
  auto m = readMarker();
  if (!m) {
    // Not-exist covers both a missing root and a root without a marker. base::Errorf keeps this a
    // plain wrapping, so its French text shows in every language.
    if (base::IsNotExist(m.error())) {
      return base::Fail(
          base::Errorf("%w: %s %w", ErrDestinationUnavailable(), Root, ErrNoMarker()));
    }
    // Any other read failure, including bad JSON or a wrongly typed field, is reported as an
    // unreadable marker.
    return base::Fail(
        i18n::Errorf("%w: marqueur illisible : %w", ErrDestinationUnavailable(), m.error()));
  }
  if (m->AgentID != AgentID) {
    return base::Fail(base::Errorf("%w: %w", ErrDestinationUnavailable(), ErrOtherAgentMarker()));
  }
  return {};
}

std::string Destination::stagingDir() const {
  return base::JoinPath(Root, kWorkDirName, kStagingDirName);
}

std::string Destination::stagingPath(std::string_view item_id) const {
  return base::JoinPath(stagingDir(), std::string(item_id) + std::string(kStagingSuffix));
}

std::string Destination::datedDir(std::string_view folder, std::string_view album,
                                  const base::Time& taken) const {
  // PhotosRoot may stat Root/QuillBrook, but nothing is created here or below.
  std::string dir = PhotosRoot(Root);
  if (!folder.empty()) dir = base::JoinPath(dir, FolderName(folder));
  std::vector<std::string> albums = albumDirs(album);
  // Straight under the photos folder, an album must not be the trash folder.
  if (folder.empty() && !albums.empty()) albums[0] = avoidTrashName(std::move(albums[0]));
  for (const auto& a : albums)
    dir = base::JoinPath(dir, a);
  // The civil date is taken in taken's own offset. For example, 2024-05-17T23:30+02:00 files under
  // 2024/2024-05-17 even though the UTC date differs east of +02:30.
  base::Time::Civil c = taken.Date();
  dir = base::JoinPath(dir, base::Sprintf("%04d", c.year));
  return base::JoinPath(dir, base::Sprintf("%04d-%02d-%02d", c.year, c.month, c.day));
}

base::Result<Destination> InitDestination(std::string_view dir, std::string_view owner,
                                          bool force) {
  QB_ASSIGN_OR_RETURN(std::string root, base::AbsPath(dir));
  std::string parent = base::DirName(root);
  // Checked before MkdirAll, so a missing parent fails with nothing created.
  if (!base::Stat(parent)) {
    return base::Fail(i18n::Errorf("%w: %s n'existe pas", ErrDestinationUnavailable(), parent));
  }
  QB_RETURN_IF_ERROR(base::MkdirAll(root, 0750));
  Destination d{root, std::string(owner)};
  auto m = d.readMarker();
  // A folder already marked for owner is returned untouched: no marker rewrite and no work folder.
  if (m && m->AgentID == owner) return d;
  // Without force, a marker for someone else or an unreadable marker is refused. A missing marker
  // falls through and is written.
  if (!force) {
    if (m) return base::Fail(base::Errorf("%w (%s)", ErrDestinationInUse(), m->AgentID));
    if (!base::IsNotExist(m.error())) {
      return base::Fail(i18n::Errorf("ingest: marqueur illisible dans %s : %w", root, m.error()));
    }
  }
  base::Json j = base::Json::object();
  j["agent_id"] = std::string(owner);
  // The timestamp is in UTC, so readMarker's CreatedAt has offset 0.
  j["created_at"] = base::Time::Now().UTC().FormatRFC3339Nano();
  std::string marker_path = base::JoinPath(root, kMarkerName);
  std::string work = base::JoinPath(root, kWorkDirName);
  // The marker is written atomically before the work folder is made. A failure at either step
  // returns at once, before anything is hidden.
  QB_RETURN_IF_ERROR(writeFileSync(marker_path, base::DumpJSON(j)));
  QB_RETURN_IF_ERROR(base::MkdirAll(work, 0700));
  hide(marker_path);
  hide(work);
  return d;
}

base::Result<std::string> MarkerOwner(std::string_view dir) {
  QB_ASSIGN_OR_RETURN(marker m, ReadMarkerAt(dir));
  return m.AgentID;
}

base::Result<bool> RewriteMarker(std::string_view dir, std::string_view old_owner,
                                 std::string_view new_owner) {
  Destination old{std::string(dir), std::string(old_owner)};
  // Any Check failure, whether missing, unreadable or another owner, gives false rather than an
  // error.
  if (!old.Check()) return false;
  // force overwrites the old owner's marker with one for new_owner.
  QB_RETURN_IF_ERROR(InitDestination(dir, new_owner, true));
  return true;
}

bool IsPhotosDirName(std::string_view name) {
  for (std::string_view n : kPhotosDirNames) {
    if (base::EqualFold(name, n)) return true;
  }
  return false;
}

std::string PhotosRoot(std::string_view root) {
  std::string clean = base::CleanPath(root);
  // The root is returned exactly as given, trailing slash included; only the comparison uses the
  // cleaned form.
  if (IsPhotosDirName(base::BaseName(clean))) return std::string(root);
  if (IsPhotosDirName(base::BaseName(base::DirName(clean)))) return std::string(root);
  std::string candidate = base::JoinPath(root, "QuillBrook");
  auto st = base::Stat(candidate);
  // A stat failure other than not-exist also picks QuillBrook.
  if (st || !base::IsNotExist(st.error())) return candidate;
  return base::JoinPath(root, "Fernhollow");
}

base::Result<void> writeFileSync(std::string_view path, std::string_view data) {
  // The write is atomic through a temporary sibling and is synced, with mode 0600.
  return base::WriteFileAtomic(path, data, {.mode = 0600, .sync = true});
}

}  // namespace ingest
