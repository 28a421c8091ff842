// The registry's secrets side: pair codes that admit a phone once, and the device
// tokens that phones present on every call, checked by computing them again.
#include <mutex>
#include <optional>

#include "base/encoding.h"
#include "base/strings.h"
#include "lan/detail/devices_db.h"
#include "lan/devices.h"
#include "protocol/ids.h"

namespace lan {
namespace {

// A new row for d, known by the digest of its token; the other columns take their
// defaults.
base::Result<void> insertDevice(const sqlitedb::DB& db, const Device& d, std::string_view token,
                                int64_t now) {
  auto inserted = db.Exec(
      "INSERT INTO devices (device_id, name, token_sha256, created_at, last_seen, profile_id, "
      "folder) VALUES (?, ?, ?, ?, ?, ?, ?)",
      d.ID, d.Name, hashSecret(token), now, now, d.ProfileID, d.Folder);
  if (!inserted) return base::Fail(inserted.error());
  return {};
}

}  // namespace

Devices::Devices(sqlitedb::DB db, base::Clock* clock)
    : db_(std::move(db)), clock_(clock), readers_(std::make_shared<detail::Readers>()) {}

namespace {

// An idle reader of the registry, or a new one while fewer than Readers::kMax were
// opened; none when neither can be had, and the caller reads through the registry's
// own connection.
std::optional<sqlitedb::DB> takeReader(detail::Readers& r, const std::string& path) {
  {
    std::lock_guard lock(r.mu);
    if (!r.idle.empty()) {
      sqlitedb::DB db = std::move(r.idle.back());
      r.idle.pop_back();
      return db;
    }
    if (r.closed || r.opened >= detail::Readers::kMax || path.empty()) return std::nullopt;
    ++r.opened;
  }
  auto db = detail::openRegistry(path);
  if (!db) return std::nullopt;
  return std::move(*db);
}

}  // namespace

void Devices::SetTokenKey(std::string_view key) {
  // An empty HMAC key would let anyone compute every token: none is kept.
  token_mac_ = key.empty() ? nullptr : std::make_shared<const base::HmacSha256Key>(key);
}

base::Result<std::string> Devices::tokenFor(std::string_view id) const {
  if (!token_mac_) return base::Fail(ErrNoTokenKey());
  std::string token(id);
  token += '.';
  token += base::Base64URLEncode(token_mac_->Sum(id));
  return token;
}

base::Result<PairCode> Devices::NewPairCodeFor(std::string_view profile_id) const {
  PairCode out{protocol::NewPairCode(), {}};
  const base::Time now = clock_->Now();
  out.expires = now.Add(kPairCodeLifetime);
  const int64_t forget_before = now.Unix() - kPairCodeKeep.count();
  auto cleaned = db_.Exec("DELETE FROM pair_codes WHERE expires_at < ?", forget_before);
  if (!cleaned) return base::Fail(cleaned.error());
  auto inserted =
      db_.Exec("INSERT INTO pair_codes (code_sha256, expires_at, profile_id) VALUES (?, ?, ?)",
               hashSecret(out.code), out.expires.Unix(), profile_id);
  if (!inserted) return base::Fail(inserted.error());
  return out;
}

base::Result<Paired> Devices::Pair(std::string_view code, std::string_view name) const {
  if (!protocol::IsValidPairCode(code)) return base::Fail(ErrBadPairCode());
  const std::string clean = cleanDeviceName(name);
  const int64_t now = clock_->Now().Unix();

  // Immediate: the code is consumed and the device made under one write lock, and
  // the transaction holds the connection, so the folder query below runs inside it.
  // Leaving this function without Commit rolls everything back.
  QB_ASSIGN_OR_RETURN(sqlitedb::Transaction tx, db_.Begin(sqlitedb::TxMode::kImmediate));
  const std::string digest = hashSecret(code);
  QB_ASSIGN_OR_RETURN(
      int64_t used,
      tx.Exec("UPDATE pair_codes SET used_at = ? WHERE code_sha256 = ? AND used_at IS NULL AND "
              "expires_at > ?",
              now, digest, now));
  if (used != 1) return base::Fail(ErrBadPairCode());
  std::string profile_id;
  {
    QB_ASSIGN_OR_RETURN(
        sqlitedb::Rows row,
        tx.QueryRow("SELECT profile_id FROM pair_codes WHERE code_sha256 = ?", digest));
    QB_RETURN_IF_ERROR(row.Scan(profile_id));
  }
  // Checked only now so that a bad code reads as one; the rollback keeps the code usable.
  if (!token_mac_) return base::Fail(ErrNoTokenKey());

  Paired out;
  Device& d = out.device;
  d.ID = protocol::NewUUID();
  d.Name = clean;
  d.CreatedAt = d.LastSeen = detail::wholeSecond(now);
  d.ProfileID = profile_id;
  QB_ASSIGN_OR_RETURN(d.Folder, freeFolder(tx.db(), d.Name, d.ProfileID, d.ID));
  QB_ASSIGN_OR_RETURN(out.token, tokenFor(d.ID));
  QB_RETURN_IF_ERROR(insertDevice(tx.db(), d, out.token, now));
  QB_RETURN_IF_ERROR(tx.Commit());
  return out;
}

base::Result<Device> Devices::Authenticate(std::string_view token) const {
  if (!token_mac_) return base::Fail(ErrNoTokenKey());
  const base::CutResult parts = base::Cut(token, ".");
  if (!parts.found || !protocol::IsValidUUID(parts.before)) return base::Fail(ErrUnknownDevice());
  QB_ASSIGN_OR_RETURN(std::string expected, tokenFor(parts.before));
  if (!base::ConstantTimeEqual(expected, token)) return base::Fail(ErrUnknownDevice());
  const std::string id(parts.before);

  Device d;
  {
    std::optional<sqlitedb::DB> reader = takeReader(*readers_, db_.path());
    struct GiveBack {
      detail::Readers& r;
      std::optional<sqlitedb::DB>& db;
      ~GiveBack() {
        if (!db) return;
        std::lock_guard lock(r.mu);
        if (!r.closed) r.idle.push_back(std::move(*db));
      }
    } give_back{*readers_, reader};
    const sqlitedb::DB& conn = reader ? *reader : db_;
    // Taken before the row is read, so that a row kept with this very mark is current.
    const std::optional<sqlitedb::CommitMark> mark = conn.LastCommit();
    bool kept = false;
    if (mark) {
      std::lock_guard lock(readers_->mu);
      auto it = readers_->seen.find(id);
      if (it != readers_->seen.end() && it->second.mark == *mark) {
        d = it->second.device;
        kept = true;
      }
    }
    if (!kept) {
      auto row = conn.QueryRow(detail::kDeviceByIDSQL, id);
      if (!row) {
        if (base::Is(row.error(), sqlitedb::ErrNoRows())) return reRegister(id, token);
        return base::Fail(row.error());
      }
      QB_ASSIGN_OR_RETURN(d, detail::scanDevice(*row));
      if (mark && !d.Revoked) {
        std::lock_guard lock(readers_->mu);
        if (!readers_->closed) {
          if (readers_->seen.size() >= detail::Readers::kMaxSeen) readers_->seen.clear();
          readers_->seen.insert_or_assign(id, detail::Readers::Seen{d, *mark});
        }
      }
    }
  }
  if (d.Revoked) return base::Fail(ErrUnknownDevice());

  const base::Time now = clock_->Now();
  if (now.Sub(d.LastSeen) > kLastSeenPeriod) {
    auto written = db_.Exec("UPDATE devices SET last_seen = ? WHERE device_id = ?", now.Unix(), id);
    if (!written) return base::Fail(written.error());
    d.LastSeen = detail::wholeSecond(now.Unix());
  }
  return d;
}

// The token proved the identifier but its row is gone: the keys were restored into a
// registry that never knew this phone, so it is registered again where the backup
// says it belonged.
base::Result<Device> Devices::reRegister(std::string_view id, std::string_view token) const {
  const int64_t now = clock_->Now().Unix();
  Device d;
  d.ID = std::string(id);
  d.Name = std::string(kRestoredDeviceName);
  d.CreatedAt = d.LastSeen = detail::wholeSecond(now);
  auto mapped = RestoreMap.find(id);
  d.ProfileID = mapped != RestoreMap.end() ? mapped->second : RestoredProfile;
  QB_ASSIGN_OR_RETURN(d.Folder, freeFolder(db_, d.Name, d.ProfileID, d.ID));
  QB_RETURN_IF_ERROR(insertDevice(db_, d, token, now));
  return d;
}

}  // namespace lan
