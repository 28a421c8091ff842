// Filing on a real destination: the whole road of an item (made here and by the age
// tool), failed verifications and attempts, duplicates and photos sent again,
// input/output failures that keep the staged bytes, placement that never replaces a
// file, recovery after a crash between the rename and the database, the order of the
// flushes (seen with strace), and two filings of one store at once.
#include <fcntl.h>
#include <signal.h>
#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <thread>

#include "base/format.h"
#include "base/strings.h"
#include "crypto/errors.h"
#include "i18n/i18n.h"
#include "ingest/db.h"
#include "ingest/files.h"
#include "ingest/testfixture.h"
#include "protocol/errors.h"

namespace ingest {
namespace {

using testing_::Env;
using testing_::Files;

constexpr std::string_view kDay = "Fernhollow/2024/2024-05-17";

std::string Sql(const Env& e, const std::string& sql) {
  auto r = testutil::Run({"sqlite3", e.cfg.DBPath}, sql);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return std::string(base::Trim(r.out, "\n"));
}

int64_t MtimeNs(const std::string& path) {
  EXPECT_TRUE(base::Exists(path)) << path;
  return testutil::MtimeNs(path);
}

// ---- Child process: the store in another process, to crash it or trace it ----------

// Runs in a child process started by the tests below, before main, and exits.
//   QB_INGEST_CHILD=crash: Process of an item already staged, dying right after the
//     placing rename, before the database records anything.
//   QB_INGEST_CHILD=trace: announces, stages and files the item from QB_INGEST_ENC.
int RunChildIfAsked() {
  const char* mode = std::getenv("QB_INGEST_CHILD");
  if (!mode) return 0;
  auto id = age::X25519Identity::Parse(std::getenv("QB_INGEST_KEY"));
  if (!id) std::_Exit(10);
  Config cfg;
  cfg.DBPath = std::getenv("QB_INGEST_DB");
  cfg.Dest = std::make_shared<Destination>(
      Destination{std::getenv("QB_INGEST_ROOT"), std::getenv("QB_INGEST_OWNER")});
  cfg.Identities = {std::make_shared<age::X25519Identity>(*id)};
  cfg.FreeSpace = [](std::string_view) -> base::Result<uint64_t> { return uint64_t{1} << 40; };
  auto store = Store::Open(cfg);
  if (!store) std::_Exit(11);
  const std::string item = std::getenv("QB_INGEST_ITEM");
  if (std::string_view(mode) == "crash") {
    StoreTestHooks::AfterRename(**store, [] { std::_Exit(0); });
  } else {
    auto enc = base::ReadFile(std::getenv("QB_INGEST_ENC"));
    if (!enc) std::_Exit(12);
    if (!(*store)->Begin(item, static_cast<int64_t>(enc->size()), base::Sha256Hex(*enc), "lan"))
      std::_Exit(13);
    base::StringReader body(*enc, 1 << 16);
    if ((*store)->Append(item, 0, body).Err) std::_Exit(14);
  }
  ProcessResult r = (*store)->Process(item);
  std::_Exit(r.Err ? 20 : 0);
}
[[maybe_unused]] const int kChild = RunChildIfAsked();

std::vector<std::string> ChildEnv(const Env& e, const std::string& mode, const std::string& item,
                                  const std::string& enc_path = "") {
  return {"QB_INGEST_CHILD=" + mode,
          "QB_INGEST_KEY=" + e.keys->AgeIdentityText(),
          "QB_INGEST_DB=" + e.cfg.DBPath,
          "QB_INGEST_ROOT=" + e.dest->Root,
          "QB_INGEST_OWNER=" + e.dest->AgentID,
          "QB_INGEST_ITEM=" + item,
          "QB_INGEST_ENC=" + enc_path};
}

// The threads of this process (none counted where the system has no /proc).
size_t Threads() {
  auto tasks = base::ReadDir("/proc/self/task");
  return tasks ? tasks->size() : 0;
}

// ---- The whole road ----------------------------------------------------------------

TEST(FilingTest, TheWholeRoad) {
  QB_REQUIRE_PROGRAM("age");
  for (bool by_cli : {false, true}) {
    SCOPED_TRACE(by_cli ? "sealed by the age tool" : "sealed by the project's writer");
    Env e;
    // Over two of the filing's 4 MiB write buffers.
    const std::string content = testing_::Content((9 << 20) + 12345);
    const std::string id = protocol::NewUUID();
    protocol::Header h = testing_::HeaderFor(content, id, "IMG_0042.HEIC");
    std::string enc;
    if (by_cli) {
      h.taken_at.reset();  // filed on the filing day
      ASSERT_TRUE(base::WriteFile(e.dir.Join("env"), protocol::EncodeEnvelopeHeader(h) + content));
      auto r = testutil::Run(
          {"age", "-r", e.keys->Recipient(), "-o", e.dir.Join("item.age"), e.dir.Join("env")});
      ASSERT_EQ(r.exit_code, 0) << r.err;
      enc = *base::ReadFile(e.dir.Join("item.age"));
    } else {
      enc = testing_::Seal(e.keys->Recipient(), h, content);
    }
    const auto size = static_cast<int64_t>(enc.size());
    auto st =
        e.store->BeginFrom(id, size, base::Sha256Hex(enc), "relay", Sender{"d1", "Pixel de Léa"});
    ASSERT_TRUE(st.has_value()) << st.error().text();
    int64_t at = 0;
    for (int64_t piece : {int64_t{1000}, size / 2, size}) {
      base::StringReader body(enc.substr(at, piece - at), 4096);
      AppendResult a = e.store->Append(id, at, body);
      ASSERT_FALSE(a.Err) << a.Err.text();
      at = a.Staged;
    }
    ASSERT_TRUE(e.store->Status(id)->Complete());

    ProcessResult r = e.store->Process(id);
    ASSERT_FALSE(r.Err) << r.Err.text();
    // Without a time taken, the filing day in the computer's time zone.
    const base::Time taken = by_cli ? e.clock.Now().Local() : *h.taken_at;
    const base::Time::Civil d = taken.Date();
    const std::string day = base::Sprintf("%04d/%04d-%02d-%02d", d.year, d.year, d.month, d.day);
    const std::string rel = "Fernhollow/Pixel de Léa/" + day + "/IMG_0042.HEIC";
    EXPECT_EQ(r.Status.State, "stored");
    EXPECT_EQ(r.Status.Path, rel);
    EXPECT_FALSE(r.Status.Duplicate);
    EXPECT_EQ(r.Status.Offset, 0);
    EXPECT_EQ(testing_::FileHash(e.Abs(rel)), base::Sha256Hex(content));
    EXPECT_EQ(MtimeNs(e.Abs(rel)), taken.UnixNano());
#ifndef _WIN32  // Windows rights are access lists, not mode bits
    EXPECT_EQ(base::Stat(e.Abs(rel))->st_mode & 0777, 0644);
#endif
    EXPECT_FALSE(base::Exists(e.dest->stagingPath(id)));
    EXPECT_EQ(Files(e.Photos()), std::vector<std::string>{"Pixel de Léa/" + day + "/IMG_0042.HEIC"})
        << "no temporary file is left";
    EXPECT_EQ(Sql(e, "SELECT plain_sha256, plain_size FROM items"),
              h.sha256 + "|" + std::to_string(content.size()));
    auto logged = e.capture->With("item rangé");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].attrs["chemin"], rel);
    EXPECT_EQ(logged[0].attrs["doublon"], "false");
  }
}

TEST(FilingTest, TheDayIsTheOneOfTheTimeTakenInItsOwnOffset) {
  Env e;
  // 23:30 UTC on the 16th, but the 17th where it was taken.
  auto it = e.Make(testing_::Content(100), "night.jpg", [](protocol::Header& h) {
    h.taken_at = *base::Time::ParseRFC3339("2024-05-17T01:30:00+02:00");
  });
  Status st = e.File(it);
  EXPECT_EQ(st.Path, std::string(kDay) + "/night.jpg");
  EXPECT_EQ(MtimeNs(e.Abs(st.Path)), int64_t{1715902200} * 1000000000);
}

TEST(FilingTest, ATimeTakenFileTimesCannotHoldIsFiledWithoutIt) {
  Env e;
  auto it = e.Make(testing_::Content(100), "far.jpg", [](protocol::Header& h) {
    h.taken_at = *base::Time::ParseRFC3339("9999-12-31T23:00:00Z");
  });
  Status st = e.File(it);
  EXPECT_EQ(st.Path, "Fernhollow/9999/9999-12-31/far.jpg");
  auto warned = e.capture->With("date du fichier non modifiable");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].attrs["erreur"].find(e.Abs(st.Path)), std::string::npos);
}

TEST(FilingTest, ProcessOnlyStartsOnACompleteReceivingItem) {
  Env e;
  auto stored = e.Make(testing_::Content(100));
  Status filed = e.File(stored);
  ProcessResult again = e.store->Process(stored.id);
  EXPECT_FALSE(again.Err);
  EXPECT_EQ(again.Status, filed);
  EXPECT_EQ(e.capture->With("item rangé").size(), 1u) << "nothing done the second time";

  auto half = e.Make(testing_::Content(5000));
  ASSERT_TRUE(e.store->Begin(half.id, static_cast<int64_t>(half.enc.size()),
                             base::Sha256Hex(half.enc), "lan"));
  base::StringReader body(half.enc.substr(0, 100), 100);
  ASSERT_EQ(e.store->Append(half.id, 0, body).Staged, 100);
  ProcessResult incomplete = e.store->Process(half.id);
  EXPECT_EQ(incomplete.Err, ErrIncomplete());
  EXPECT_EQ(incomplete.Status.Offset, 100);

  ProcessResult unknown = e.store->Process(protocol::NewUUID());
  EXPECT_EQ(unknown.Err, ErrUnknownItem());
  EXPECT_EQ(unknown.Status, Status{});

  auto unmarked = e.Make(testing_::Content(300));
  e.Stage(unmarked);
  ASSERT_TRUE(base::Remove(base::JoinPath(e.dest->Root, kMarkerName)));
  ProcessResult away = e.store->Process(unmarked.id);
  EXPECT_TRUE(base::Is(away.Err, ErrDestinationUnavailable()));
  EXPECT_TRUE(away.Status.Complete()) << "nothing changed";
}

// ---- Failed verifications ----------------------------------------------------------

// The fourth 64 KiB chunk of an item damaged: the first three decrypt and are written
// before the damage is met.
std::string DamageLaterChunk(const Env::Item& it) {
  std::string enc = it.enc;
  const size_t plain = protocol::EncodeEnvelopeHeader(it.header).size() + it.content.size();
  const size_t chunks = (plain + 65535) / 65536;
  const size_t payload = enc.size() - plain - 16 * chunks;
  enc[payload + 3 * (65536 + 16) + 10] ^= 0x40;
  return enc;
}

TEST(FilingTest, FailedVerificationsCountAttempts) {
  struct Case {
    std::string name;
    std::function<void(Env&, Env::Item&)> spoil;  // changes it.enc (and what is announced)
    base::Error cause;
    std::string announced;  // "" = the hash of what is staged
  };
  auto other_keys = *crypto::GenerateAgentKeys();
  std::vector<Case> cases = {
      {"damaged later chunk", [](Env&, Env::Item& it) { it.enc = DamageLaterChunk(it); },
       age::ErrInvalidPayload(), ""},
      {"encrypted hash not the announced one", [](Env&, Env::Item&) {}, ErrEncryptedHashMismatch(),
       std::string(64, 'e')},
      {"sealed for another agent",
       [&](Env&, Env::Item& it) {
         it.enc = testing_::Seal(other_keys->Recipient(), it.header, it.content);
       },
       crypto::ErrNotForThisKey(), ""},
      {"header of another item",
       [](Env& e, Env::Item& it) {
         protocol::Header h = it.header;
         h.item_id = protocol::NewUUID();
         it.enc = testing_::Seal(e.keys->Recipient(), h, it.content);
       },
       crypto::ErrItemIDMismatch(), ""},
      {"content hash not the header's",
       [](Env& e, Env::Item& it) {
         protocol::Header h = it.header;
         h.sha256 = base::Sha256Hex("something else");
         it.enc = testing_::Seal(e.keys->Recipient(), h, it.content);
       },
       protocol::ErrHashMismatch(), ""},
  };
  // Each filed as it arrived (its encrypted hash kept from the upload), and after a
  // restart (the file hashed by the filing).
  for (int run = 0; run < 2 * static_cast<int>(cases.size()); ++run) {
    const Case& c = cases[static_cast<size_t>(run / 2)];
    const bool restart = run % 2 == 1;
    SCOPED_TRACE(c.name + (restart ? ", after a restart" : ""));
    Env e;
    auto it = e.Make(testing_::Content(6 * 65536));
    c.spoil(e, it);
    const std::string hash = c.announced.empty() ? base::Sha256Hex(it.enc) : c.announced;
    ASSERT_TRUE(e.store->Begin(it.id, static_cast<int64_t>(it.enc.size()), hash, "lan"));
    base::StringReader body(it.enc, 1 << 20);
    ASSERT_FALSE(e.store->Append(it.id, 0, body).Err);
    if (restart) e.Reopen();
    ASSERT_EQ(StoreTestHooks::ReceivedHash(*e.store, it.id),
              restart ? "" : base::Sha256Hex(it.enc));

    ProcessResult r = e.store->Process(it.id);
    EXPECT_TRUE(base::Is(r.Err, ErrVerificationFailed())) << r.Err.text();
    EXPECT_TRUE(base::Is(r.Err, c.cause)) << r.Err.text();
    EXPECT_FALSE(isIOError(r.Err));
    EXPECT_EQ(r.Status.State, "receiving");
    EXPECT_EQ(r.Status.Offset, 0);
    EXPECT_EQ(r.Status.Attempts, 1);
    EXPECT_FALSE(r.Status.LastError.empty());
    EXPECT_TRUE(r.Err.text().starts_with("ingest: vérification échouée: " + r.Status.LastError))
        << r.Err.text();
    EXPECT_EQ(*e.store->Status(it.id), r.Status);
    EXPECT_FALSE(base::Exists(e.dest->stagingPath(it.id)));
    EXPECT_TRUE(Files(e.Photos()).empty()) << "no temporary file is left";
    auto logged = e.capture->With("vérification échouée");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].attrs["essai"], "1");
    EXPECT_EQ(logged[0].attrs["état"], "receiving");
  }
}

TEST(FilingTest, BytesChangedAfterTheirUploadFailVerification) {
  // The hash kept from the upload no longer matches the file, but every chunk is
  // authenticated as it is decrypted: the change is caught, and nothing is filed.
  Env e;
  auto it = e.Make(testing_::Content(6 * 65536));
  e.Stage(it);
  const std::string staging = e.dest->stagingPath(it.id);
  auto fd = base::OpenFile(staging, O_WRONLY);
  ASSERT_TRUE(fd.has_value());
  const std::string changed = DamageLaterChunk(it);
  ASSERT_TRUE(base::PwriteAll(fd->get(), changed, 0, staging));
  ASSERT_TRUE(fd->Close());

  ProcessResult r = e.store->Process(it.id);
  EXPECT_TRUE(base::Is(r.Err, ErrVerificationFailed())) << r.Err.text();
  EXPECT_TRUE(base::Is(r.Err, age::ErrInvalidPayload())) << r.Err.text();
  EXPECT_EQ(r.Status.State, "receiving");
  EXPECT_TRUE(Files(e.Photos()).empty());
  EXPECT_EQ(StoreTestHooks::ReceivedHash(*e.store, it.id), "") << "forgotten with its staging file";
}

TEST(FilingTest, TheThirdFailedAttemptIsFinal) {
  Env e;
  auto it = e.Make(testing_::Content(5 * 65536));
  const std::string bad = DamageLaterChunk(it);
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    e.Stage(it.id, bad);
    ProcessResult r = e.store->Process(it.id);
    EXPECT_TRUE(base::Is(r.Err, ErrVerificationFailed()));
    EXPECT_EQ(r.Status.Attempts, attempt);
    EXPECT_EQ(r.Status.State, attempt < 3 ? "receiving" : "error");
  }
  EXPECT_EQ(e.store->Process(it.id).Err, ErrNotReceiving());
  auto again = e.store->Begin(it.id, static_cast<int64_t>(bad.size()), base::Sha256Hex(bad), "lan");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->State, "error");
  EXPECT_TRUE(again->LastError.starts_with("invalid payload")) << again->LastError;

  // Bytes damaged on their way once, then sent again intact: filed, the failure still
  // counted.
  Env f;
  auto once = f.Make(testing_::Content(5 * 65536));
  ASSERT_TRUE(f.store->Begin(once.id, static_cast<int64_t>(once.enc.size()),
                             base::Sha256Hex(once.enc), "lan"));
  for (const std::string& bytes : {DamageLaterChunk(once), once.enc}) {
    base::StringReader body(bytes, 1 << 20);
    ASSERT_FALSE(f.store->Append(once.id, 0, body).Err);
    if (bytes != once.enc) {
      ProcessResult r = f.store->Process(once.id);
      ASSERT_TRUE(base::Is(r.Err, ErrVerificationFailed()));
      EXPECT_EQ(r.Status.Offset, 0) << "sent again from the start";
    }
  }
  ProcessResult good = f.store->Process(once.id);
  ASSERT_FALSE(good.Err) << good.Err.text();
  EXPECT_EQ(good.Status.State, "stored");
  EXPECT_EQ(good.Status.Attempts, 1);
  EXPECT_EQ(good.Status.LastError, "");
}

// ---- Duplicates and photos sent again ----------------------------------------------

// Decryption runs ahead of the writing on threads of its own: wherever the damage
// lies, and however much of the content authenticated before it, no byte of the item
// stays in the photos folder; the attempt is counted and the item filed once it is
// sent again undamaged.
TEST(FilingTest, ADamagedChunkAnywhereLeavesNothingInThePhotosFolder) {
  Env e;
  const std::string content = testing_::Content((3 << 20) + 4321);
  const size_t plain =
      protocol::EncodeEnvelopeHeader(e.Make(content).header).size() + content.size();
  const size_t chunks = (plain + 65535) / 65536;
  for (size_t chunk : {size_t{0}, chunks / 2, chunks - 1}) {
    SCOPED_TRACE(chunk);
    const std::vector<std::string> before = Files(e.Photos());
    // Another item with the same content each time: once filed, the next are duplicates.
    auto it = e.Make(content);
    const size_t payload = it.enc.size() - plain - 16 * chunks;
    std::string bad = it.enc;
    bad[payload + chunk * (65536 + 16) + 7] ^= 0x01;
    // Damaged on the way: announced as sent, staged as received.
    ASSERT_TRUE(
        e.store->Begin(it.id, static_cast<int64_t>(it.enc.size()), base::Sha256Hex(it.enc), "lan"));
    base::StringReader body(bad, 1 << 20);
    ASSERT_FALSE(e.store->Append(it.id, 0, body).Err);
    ProcessResult r = e.store->Process(it.id);
    EXPECT_TRUE(base::Is(r.Err, ErrVerificationFailed())) << r.Err.text();
    EXPECT_TRUE(base::Is(r.Err, age::ErrInvalidPayload())) << r.Err.text();
    EXPECT_FALSE(isIOError(r.Err));
    EXPECT_EQ(Files(e.Photos()), before) << "nothing written is left";
    EXPECT_EQ(r.Status.State, "receiving");
    EXPECT_EQ(r.Status.Offset, 0);
    EXPECT_EQ(r.Status.Attempts, 1);
    // A failed verification forgets the staged bytes: the phone sends them again.
    EXPECT_FALSE(base::Exists(e.dest->stagingPath(it.id)));

    e.Stage(it);
    ProcessResult again = e.store->Process(it.id);
    ASSERT_FALSE(again.Err) << again.Err.text();
    EXPECT_EQ(again.Status.State, "stored");
    EXPECT_EQ(*base::ReadFile(e.Abs(again.Status.Path)), content);
    EXPECT_EQ(Files(e.Photos()).size(), 1u);
  }
}

// An item long enough to go several times round the ring of buffers that the reading,
// the hashing, the decryption and the writing pass along on threads of their own:
// damage anywhere, even after the writing is well under way, fails the verification
// of the whole item and leaves nothing in the photos folder, the file never placed.
TEST(FilingTest, DamageAnywhereInALongItemIsCaughtBeforeAnythingIsPlaced) {
  constexpr size_t kChunk = 65536, kEnc = kChunk + 16;
  constexpr size_t kRing = 16 * 8;  // chunks the ring holds at once
  // In memory when it can: the disk's flushes of the staged bytes would take longer than
  // all the rest. One item, damaged again for each case: its attempts are not limited.
  Config cfg;
  cfg.MaxAttempts = 100;
  Env e(base::Exists("/dev/shm") ? "/dev/shm" : "", cfg);
  const std::string content = testing_::Content(kRing * kChunk * 3 / 2 + 4321, 3);
  const auto it = e.Make(content);
  const auto cut = e.Make(content);  // announced at the size received, without its end
  const size_t plain = protocol::EncodeEnvelopeHeader(it.header).size() + content.size();
  const size_t chunks = (plain + kChunk - 1) / kChunk;
  const size_t payload = it.enc.size() - plain - 16 * chunks;
  bool placed = false;
  StoreTestHooks::BeforeRename(*e.store, [&](const std::string&) { placed = true; });
  auto flip = [&](size_t chunk) {
    return [=](std::string& f) { f[payload + chunk * kEnc + 100] ^= 0x08; };
  };
  struct Case {
    std::string name;
    std::function<void(std::string& enc)> spoil;
  };
  const std::vector<Case> cases = {
      {"the first chunk, with the envelope header", flip(0)},
      {"the first chunk of content only", flip(1)},
      {"the last chunk of the first buffer", flip(7)},
      {"the first chunk once the ring is reused", flip(kRing)},
      {"a middle chunk", flip(chunks / 2)},
      {"the last chunk", flip(chunks - 1)},
      {"the last tag", [](std::string& f) { f.back() ^= 0x01; }},
      {"two chunks swapped",
       [&](std::string& f) {
         const size_t a = payload + (chunks / 2) * kEnc;
         std::swap_ranges(f.begin() + a, f.begin() + a + kEnc, f.begin() + a + kEnc);
       }},
      {"the final chunk dropped", [&](std::string& f) { f.resize(payload + (chunks - 1) * kEnc); }},
  };
  int attempts = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bad = it.enc;
    c.spoil(bad);
    std::string id = it.id;
    if (bad.size() != it.enc.size()) {
      bad = cut.enc;
      c.spoil(bad);
      id = cut.id;
      ASSERT_TRUE(
          e.store->Begin(id, static_cast<int64_t>(bad.size()), base::Sha256Hex(bad), "lan"));
    } else {
      // Damaged on the way: announced as sent, staged as received.
      ASSERT_TRUE(
          e.store->Begin(id, static_cast<int64_t>(it.enc.size()), base::Sha256Hex(it.enc), "lan"));
      ++attempts;
    }
    base::StringReader body(std::move(bad), 1 << 20);
    ASSERT_FALSE(e.store->Append(id, 0, body).Err);
    const size_t warned = e.capture->With("vérification échouée").size();
    const size_t threads = Threads();

    ProcessResult r = e.store->Process(id);
    EXPECT_EQ(Threads(), threads) << "no step outlives the filing";
    EXPECT_TRUE(base::Is(r.Err, ErrVerificationFailed())) << r.Err.text();
    EXPECT_TRUE(base::Is(r.Err, age::ErrInvalidPayload())) << r.Err.text();
    EXPECT_FALSE(isIOError(r.Err));
    EXPECT_FALSE(placed);
    EXPECT_EQ(Files(e.Photos()), std::vector<std::string>{}) << "not even a temporary file";
    EXPECT_EQ(r.Status.State, "receiving");
    EXPECT_EQ(r.Status.Attempts, id == it.id ? attempts : 1);
    EXPECT_EQ(e.capture->With("vérification échouée").size(), warned + 1);
  }
  // The same item, undamaged, goes through the same pipeline whole.
  Status st = e.File(it);
  EXPECT_TRUE(placed);
  EXPECT_EQ(testing_::FileHash(e.Abs(st.Path)), base::Sha256Hex(content));
}

// A write of the content that fails (here past a file size limit) at its start, in its
// middle or right before its end stops every step of the filing: an input/output
// failure that keeps the staged bytes whole for the next attempt, and leaves nothing in
// the photos folder.
TEST(FilingTest, AWriteFailureAnywhereKeepsTheStagedItem) {
#ifdef _WIN32
  GTEST_SKIP() << "the file size limit that makes the write fail is Linux's (setrlimit)";
#else
  Env e(base::Exists("/dev/shm") ? "/dev/shm" : "");
  const std::string content = testing_::Content(10 << 20, 4);
  for (size_t limit : {size_t{300} << 10, content.size() / 2, content.size() - 1000}) {
    SCOPED_TRACE(limit);
    auto it = e.Make(content, "VID_0001.MOV", [&](protocol::Header& h) {
      h.album = "A" + std::to_string(limit);  // every item its own folder
    });
    e.Stage(it);
    ProcessResult r;
    {
      // Writes past the limit fail with EFBIG instead of raising the signal.
      struct sigaction ignore {
      }, old{};
      ignore.sa_handler = SIG_IGN;
      ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
      rlimit was{};
      ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
      rlimit lim = was;
      lim.rlim_cur = limit;
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
      const size_t threads = Threads();
      r = e.store->Process(it.id);
      ::setrlimit(RLIMIT_FSIZE, &was);
      ::sigaction(SIGXFSZ, &old, nullptr);
      EXPECT_EQ(Threads(), threads) << "no step outlives the filing";
    }
    EXPECT_TRUE(isIOError(r.Err)) << r.Err.text();
    EXPECT_EQ(base::ErrnoOf(r.Err), EFBIG) << r.Err.text();
    EXPECT_EQ(r.Status.State, "receiving");
    EXPECT_EQ(r.Status.Attempts, 0);
    EXPECT_TRUE(r.Status.Complete()) << "the staged bytes stay";
    EXPECT_EQ(testing_::FileHash(e.dest->stagingPath(it.id)), base::Sha256Hex(it.enc));
    EXPECT_EQ(Files(e.Photos()), std::vector<std::string>{});

    ProcessResult later = e.store->Process(it.id);
    ASSERT_FALSE(later.Err) << later.Err.text();
    EXPECT_EQ(testing_::FileHash(e.Abs(later.Status.Path)), base::Sha256Hex(content));
    ASSERT_TRUE(base::RemoveAll(e.Photos()));  // the next item is no duplicate of it
    ASSERT_TRUE(e.store->db().Exec("DELETE FROM items").has_value());
  }
#endif
}

TEST(FilingTest, TheSameContentFromAnotherDeviceIsADuplicate) {
  Env e;
  const std::string content = testing_::Content(20000);
  Status first = e.File(e.Make(content, "A.jpg"), Sender{"d1", "Anne"});
  Status second = e.File(e.Make(content, "B.jpg"), Sender{"d2", "Bruno"});
  EXPECT_EQ(first.Path, "Fernhollow/Anne/2024/2024-05-17/A.jpg");
  EXPECT_FALSE(first.Duplicate);
  EXPECT_TRUE(second.Duplicate);
  EXPECT_EQ(second.Path, first.Path);
  EXPECT_EQ(Files(e.Photos()), std::vector<std::string>{"Anne/2024/2024-05-17/A.jpg"});
  EXPECT_EQ(LastStoredAt(e.cfg.DBPath)->Count, 1);
}

TEST(FilingTest, AMatchWhoseFileIsGoneIsNoDuplicate) {
  // A phone frees its space once told "stored": the photo must then exist on disk, even
  // when an earlier copy of the same content was deleted or moved to the trash.
  Env e;
  const std::string content = testing_::Content(25000);
  Status first = e.File(e.Make(content, "A.jpg"), Sender{"d1", "Anne"});
  ASSERT_TRUE(base::Remove(e.Abs(first.Path)));
  Status second = e.File(e.Make(content, "B.jpg"), Sender{"d2", "Bruno"});
  EXPECT_FALSE(second.Duplicate);
  ASSERT_FALSE(second.Path.empty());
  EXPECT_EQ(testing_::FileHash(e.Abs(second.Path)), base::Sha256Hex(content));
}

TEST(FilingTest, APhotoSentAgainAfterItsFileWasDeleted) {
  auto resend = [](protocol::Header& h) { h.resend = true; };
  const std::string content = testing_::Content(30000);
  {
    SCOPED_TRACE("put back where it was");
    Env e;
    Status first = e.File(e.Make(content, "IMG_0001.jpg"), Sender{"d1", "Anne"});
    ASSERT_TRUE(base::Remove(e.Abs(first.Path)));
    // Sent from another folder name now: it still goes back to its earlier place.
    Status again = e.File(e.Make(content, "renamed.jpg", resend), Sender{"d1", "Anne 2"});
    EXPECT_EQ(again.Path, first.Path);
    EXPECT_TRUE(again.Duplicate);
    EXPECT_EQ(testing_::FileHash(e.Abs(first.Path)), base::Sha256Hex(content));
    EXPECT_EQ(Files(e.Photos()), std::vector<std::string>{"Anne/2024/2024-05-17/IMG_0001.jpg"})
        << "the dated folder it did not use is gone";
    EXPECT_EQ(e.capture->With("photo effacée renvoyée : remise en place").size(), 1u);
  }
  {
    SCOPED_TRACE("its name taken meanwhile");
    Env e;
    Status first = e.File(e.Make(content, "IMG_0001.jpg"));
    ASSERT_TRUE(base::WriteFile(e.Abs(first.Path), "another photo"));
    Status again = e.File(e.Make(content, "IMG_0001.jpg", resend));
    EXPECT_EQ(again.Path, std::string(kDay) + "/IMG_0001 (2).jpg");
    EXPECT_FALSE(again.Duplicate);
    EXPECT_EQ(*base::ReadFile(e.Abs(first.Path)), "another photo");
    EXPECT_EQ(testing_::FileHash(e.Abs(again.Path)), base::Sha256Hex(content));
  }
  {
    SCOPED_TRACE("its file still there");
    Env e;
    Status first = e.File(e.Make(content, "IMG_0001.jpg"));
    Status again = e.File(e.Make(content, "IMG_0001.jpg", resend));
    EXPECT_TRUE(again.Duplicate);
    EXPECT_EQ(again.Path, first.Path);
    EXPECT_EQ(Files(e.Photos()).size(), 1u);
  }
}

TEST(FilingTest, FreeNamesAndFilesAlreadyThere) {
  Env e;
  Status a = e.File(e.Make(testing_::Content(1000, 1), "IMG_0001.jpg"));
  Status b = e.File(e.Make(testing_::Content(1000, 2), "IMG_0001.jpg"));
  Status c = e.File(e.Make(testing_::Content(1000, 3), "IMG_0001.jpg"));
  EXPECT_EQ(a.Path, std::string(kDay) + "/IMG_0001.jpg");
  EXPECT_EQ(b.Path, std::string(kDay) + "/IMG_0001 (2).jpg");
  EXPECT_EQ(c.Path, std::string(kDay) + "/IMG_0001 (3).jpg");
  for (const Status& s : {a, b, c})
    EXPECT_FALSE(s.Duplicate);

  // A file of the same name and content that the database does not know.
  const std::string content = testing_::Content(4000, 9);
  ASSERT_TRUE(base::WriteFile(e.Abs(std::string(kDay) + "/copied.jpg"), content));
  Status known = e.File(e.Make(content, "copied.jpg"));
  EXPECT_TRUE(known.Duplicate);
  EXPECT_EQ(known.Path, std::string(kDay) + "/copied.jpg");
  EXPECT_EQ(Files(e.Abs(kDay)).size(), 4u);
}

TEST(FilingTest, AnInvalidStoredPathIsAnInputOutputFailure) {
  QB_REQUIRE_PROGRAM("sqlite3");
  for (std::string bad : {"../escape.jpg", "/etc/passwd"}) {
    SCOPED_TRACE(bad);
    Env e;
    const std::string content = testing_::Content(3000);
    Status first = e.File(e.Make(content));
    Sql(e, "UPDATE items SET path = '" + bad + "'");
    auto second = e.Make(content, "other.jpg");
    e.Stage(second);
    ProcessResult r = e.store->Process(second.id);
    EXPECT_TRUE(isIOError(r.Err));
    auto* io = base::As<ioError>(r.Err);
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->err.text(), "ingest: chemin enregistré invalide \"" + bad + "\"");
    EXPECT_EQ(r.Err.text(), i18n::D("ingest: entrée/sortie : %v", io->err));
    EXPECT_EQ(r.Status.Attempts, 0);
    EXPECT_TRUE(r.Status.Complete());
  }
}

// ---- Input/output failures ---------------------------------------------------------

TEST(FilingTest, InputOutputFailuresKeepTheStagedItem) {
  struct Case {
    std::string name;
    std::string parent;  // of the test folder ("" = the default temporary folder)
    // Breaks the destination for `it`; returns false to skip; `repair` undoes it.
    std::function<bool(Env&, const Env::Item&)> breakIt;
    std::function<void(Env&)> repair;
    int err_no;
  };
  const std::string shared_content = testing_::Content(200000, 5);
  std::string elsewhere;  // the other file system's folder
  std::vector<Case> cases = {
      {"a file where the year folder should be", "",
       [](Env& e, const Env::Item&) {
         EXPECT_TRUE(base::MkdirAll(e.Photos(), 0750));
         return base::WriteFile(e.Photos() + "/2024", "not a folder").has_value();
       },
       [](Env& e) { EXPECT_TRUE(base::Remove(e.Photos() + "/2024")); }, ENOTDIR},
      {"the content written to a full disk", "",
       [](Env& e, const Env::Item& it) {
         if (testutil::kWindows || !base::Exists("/dev/full")) return false;
         EXPECT_TRUE(base::MkdirAll(e.Abs(kDay), 0750));
         const std::string tmp = e.Abs(std::string(kDay) + "/." + it.id + ".part");
         return testutil::Symlink("/dev/full", tmp);
       },
       [](Env&) {}, ENOSPC},
      {"a photo put back across file systems", "/tmp",
       [&](Env& e, const Env::Item&) {
         auto tmp = base::Stat("/tmp"), shm = base::Stat("/dev/shm");
         if (!tmp || !shm || tmp->st_dev == shm->st_dev) return false;
         // The earlier copy was filed on this disk, then deleted; the new dated
         // folder (its album) lives on another file system.
         Status first = e.File(e.Make(shared_content, "IMG_0001.jpg"));
         EXPECT_TRUE(base::Remove(e.Abs(first.Path)));
         elsewhere = "/dev/shm/qb-ingest-xdev-" + base::RandomHexToken(8);
         EXPECT_TRUE(base::MkdirAll(elsewhere, 0750));
         if (testutil::Symlink(elsewhere, e.Photos() + "/Vacances")) return true;
         (void)base::RemoveAll(elsewhere);  // not left behind where links cannot be made
         return false;
       },
       [&](Env& e) {
         EXPECT_TRUE(base::Remove(e.Photos() + "/Vacances"));
         EXPECT_TRUE(base::RemoveAll(elsewhere));
       },
       EXDEV},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env e(c.parent);
    auto it = e.Make(c.err_no == EXDEV ? shared_content : testing_::Content(200000), "IMG_0001.jpg",
                     [&](protocol::Header& h) {
                       if (c.err_no == EXDEV) {
                         h.resend = true;
                         h.album = "Vacances";
                       }
                     });
    if (!c.breakIt(e, it)) {
      // Windows has neither /dev/full nor, without a privilege, symbolic links.
      if (!testutil::kWindows) ADD_FAILURE() << "cannot set up: " << c.name;
      continue;
    }
    e.Stage(it);
    ProcessResult r = e.store->Process(it.id);
    EXPECT_TRUE(isIOError(r.Err)) << r.Err.text();
    EXPECT_EQ(base::ErrnoOf(r.Err), c.err_no) << r.Err.text();
    EXPECT_EQ(r.Err.text(), i18n::D("ingest: entrée/sortie : %v", base::As<ioError>(r.Err)->err));
    EXPECT_EQ(r.Status.State, "receiving");
    EXPECT_EQ(r.Status.Attempts, 0);
    EXPECT_TRUE(r.Status.Complete()) << "the staged bytes stay";
    EXPECT_EQ(testing_::FileHash(e.dest->stagingPath(it.id)), base::Sha256Hex(it.enc));
    EXPECT_EQ(e.store->Pending().value(), std::vector<std::string>{it.id});
    EXPECT_EQ(e.capture->With("rangement interrompu, à reprendre").size(), 1u);

    c.repair(e);
    ProcessResult later = e.store->Process(it.id);
    EXPECT_FALSE(later.Err) << later.Err.text();
    EXPECT_EQ(later.Status.State, "stored");
    EXPECT_EQ(testing_::FileHash(e.Abs(later.Status.Path)), base::Sha256Hex(it.content));
  }
}

// ---- Placement ---------------------------------------------------------------------

// A file that appears between the choice of a free name and the rename is never
// replaced.
TEST(FilingTest, APlacementNeverReplacesAFileThatAppeared) {
  Env e;
  auto it = e.Make(testing_::Content(10000));
  const std::string first_choice = e.Abs(std::string(kDay) + "/IMG_0001.JPG");
  int renames = 0;
  StoreTestHooks::BeforeRename(*e.store, [&](const std::string& target) {
    if (renames++ == 0) {
      EXPECT_EQ(target, first_choice);
      EXPECT_TRUE(base::WriteFile(target, "copied in by the user meanwhile"));
    }
  });
  Status st = e.File(it);
  EXPECT_EQ(*base::ReadFile(first_choice), "copied in by the user meanwhile");
  EXPECT_EQ(st.Path, std::string(kDay) + "/IMG_0001 (2).JPG");
  EXPECT_FALSE(st.Duplicate);
  EXPECT_EQ(testing_::FileHash(e.Abs(st.Path)), base::Sha256Hex(it.content));
}

// The agent stopped right after renaming a photo into place, before the database
// recorded it: the next filing finds that file and records it as the item's own.
TEST(FilingTest, ARefilingAfterACrashRecognisesItsOwnPlacement) {
  Env e;
  auto it = e.Make(testing_::Content(300000));
  e.Stage(it);
  e.store.reset();
  auto r = testutil::Run({testutil::SelfExe()}, "", ChildEnv(e, "crash", it.id));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string placed = e.Abs(std::string(kDay) + "/IMG_0001.JPG");
  ASSERT_EQ(testing_::FileHash(placed), base::Sha256Hex(it.content)) << "the child placed the file";
  ASSERT_NE(MtimeNs(placed), it.header.taken_at->UnixNano()) << "and died before its times";

  e.Reopen();
  ProcessResult again = e.store->Process(it.id);
  ASSERT_FALSE(again.Err) << again.Err.text();
  EXPECT_EQ(again.Status.State, "stored");
  EXPECT_EQ(again.Status.Path, std::string(kDay) + "/IMG_0001.JPG");
  EXPECT_FALSE(again.Status.Duplicate) << "its own file, not someone else's";
  EXPECT_EQ(MtimeNs(placed), it.header.taken_at->UnixNano());
  EXPECT_EQ(Files(e.Photos()), std::vector<std::string>{"2024/2024-05-17/IMG_0001.JPG"});
  EXPECT_EQ(LastStoredAt(e.cfg.DBPath)->Count, 1);
  // The same content from another phone now shares that file.
  Status dup = e.File(e.Make(it.content, "other.jpg"));
  EXPECT_TRUE(dup.Duplicate);
  EXPECT_EQ(dup.Path, again.Status.Path);
}

// The crashed filing's own file is found even when the same content is also recorded
// for another item: it is finished (file times) as this item's own placement.
TEST(FilingTest, ARefilingFinishesItsOwnPlacementAlsoWhenTheContentIsKnown) {
  const std::string content = testing_::Content(40000);
  auto resend = [](protocol::Header& h) { h.resend = true; };
  struct Case {
    std::string name;
    // Before the crashed item is staged: the earlier copy of its content, if any.
    std::function<void(Env&)> before;
    // After the crash, before the refiling.
    std::function<void(Env&)> after;
    std::string edit_name;  // the crashed item's file name
    bool resend;
    std::string want_path;
    bool want_duplicate;
    std::vector<std::string> want_files;
  };
  std::vector<Case> cases = {
      {"a photo put back where it was",
       [&](Env& e) {
         Status first = e.File(e.Make(content, "IMG_0001.jpg"), Sender{"d1", "Anne"});
         ASSERT_TRUE(base::Remove(e.Abs(first.Path)));
       },
       [](Env&) {},
       "renamed.jpg",
       true,
       "Fernhollow/Anne/2024/2024-05-17/IMG_0001.jpg",
       true,
       {"Anne/2024/2024-05-17/IMG_0001.jpg"}},
      {"the same content filed for another item meanwhile",
       [](Env&) {},
       [&](Env& e) {
         Status other = e.File(e.Make(content, "other.jpg"));
         EXPECT_FALSE(other.Duplicate);
       },
       "IMG_0001.jpg",
       false,
       std::string(kDay) + "/IMG_0001.jpg",
       false,
       {"2024/2024-05-17/IMG_0001.jpg", "2024/2024-05-17/other.jpg"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env e;
    c.before(e);
    auto it = c.resend ? e.Make(content, c.edit_name, resend) : e.Make(content, c.edit_name);
    e.Stage(it, c.resend ? Sender{"d1", "Anne 2"} : Sender{});
    e.store.reset();
    auto r = testutil::Run({testutil::SelfExe()}, "", ChildEnv(e, "crash", it.id));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string placed = e.Abs(c.want_path);
    ASSERT_EQ(testing_::FileHash(placed), base::Sha256Hex(content)) << "the child placed the file";
    ASSERT_NE(MtimeNs(placed), it.header.taken_at->UnixNano()) << "and died before its times";
    e.Reopen();
    c.after(e);

    ProcessResult again = e.store->Process(it.id);
    ASSERT_FALSE(again.Err) << again.Err.text();
    EXPECT_EQ(again.Status.State, "stored");
    EXPECT_EQ(again.Status.Path, c.want_path);
    EXPECT_EQ(again.Status.Duplicate, c.want_duplicate);
    EXPECT_EQ(MtimeNs(placed), it.header.taken_at->UnixNano());
    EXPECT_EQ(Files(e.Photos()), c.want_files);
  }
}

#ifndef _WIN32
// Whether this process still has a file open whose name was path, now removed.
bool OpenAfterRemoval(const std::string& path) {
  auto fds = base::ReadDir("/proc/self/fd");
  if (!fds) return false;
  for (const auto& f : *fds) {
    char target[4096];
    const std::string link = "/proc/self/fd/" + f.name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    if (n > 0 && std::string_view(target, static_cast<size_t>(n)) == path + " (deleted)")
      return true;
  }
  return false;
}
#endif

// A filed item's staging file loses its name before Process returns, while its last
// close, which frees its space, may come a moment later on a thread of the store's:
// the free space is only counted for the next item once it has come.
TEST(FilingTest, AFiledItemsStagingSpaceIsCountedOnlyOnceClosed) {
#ifdef _WIN32
  GTEST_SKIP() << "open files are seen in Linux's /proc; Windows closes before removing";
#else
  std::string staging;  // the filed item's, once known
  int counted = 0;
  Config cfg;
  cfg.FreeSpace = [&](std::string_view) -> base::Result<uint64_t> {
    ++counted;
    // Nothing is free while the filed item's staging file is still held open.
    if (!staging.empty() && OpenAfterRemoval(staging)) return uint64_t{0};
    return uint64_t{1} << 40;
  };
  Env e("", std::move(cfg));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto it = e.Make(testing_::Content(3 << 20, static_cast<unsigned>(round)),
                     "VID_000" + std::to_string(round) + ".MOV");
    e.Stage(it);
    staging = e.dest->stagingPath(it.id);
    ProcessResult r = e.store->Process(it.id);
    ASSERT_FALSE(r.Err) << r.Err.text();
    EXPECT_FALSE(base::Exists(staging)) << "the name is gone when Process returns";
    const int before = counted;
    auto next = e.store->Begin(protocol::NewUUID(), 1 << 20, std::string(64, 'a'), "lan");
    EXPECT_TRUE(next.has_value()) << next.error().text();
    EXPECT_GT(counted, before);
    e.store->WaitReleased();
    EXPECT_FALSE(OpenAfterRemoval(staging));
  }
#endif
}

// A staging file's name, and a placed photo's, reach the disk before the store
// answers: seen in the system calls of a child that files one item.
TEST(FilingTest, NamesAreFlushedBeforeTheStoreAnswers) {
  if (testutil::kWindows) GTEST_SKIP() << "the trace is of Linux system calls (strace)";
  QB_REQUIRE_PROGRAM("strace");
  Env e;
  auto it = e.Make(testing_::Content(100000));
  ASSERT_TRUE(base::WriteFile(e.dir.Join("item.age"), it.enc));
  e.store.reset();
  const std::string trace = e.dir.Join("trace");
  auto r =
      testutil::Run({"strace", "-f", "-y", "-qq", "-o", trace, "-e",
                     "trace=openat,fsync,fdatasync,rename,renameat2,link", testutil::SelfExe()},
                    "", ChildEnv(e, "trace", it.id, e.dir.Join("item.age")));
  if (r.exit_code != 0 && r.err.find("ptrace") != std::string::npos) {
    GTEST_SKIP() << "strace cannot trace here: " << r.err;
  }
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> lines = base::Split(*base::ReadFile(trace), "\n");
  auto find = [&](const std::string& pattern, size_t from = 0) -> size_t {
    std::regex re(pattern);
    for (size_t i = from; i < lines.size(); ++i)
      if (std::regex_search(lines[i], re)) return i;
    return std::string::npos;
  };
  const std::string staging = e.dest->stagingPath(it.id);
  const std::string dated = e.Abs(kDay);
  size_t created = find("openat\\(.*\"" + staging + "\".*O_CREAT");
  ASSERT_NE(created, std::string::npos);
  size_t staged_dir_sync = find("fsync\\(\\d+<" + e.dest->stagingDir() + ">\\)", created);
  size_t first_db_sync = find("(fsync|fdatasync)\\(\\d+<" + e.cfg.DBPath + "-wal>\\)", created);
  EXPECT_LT(staged_dir_sync, first_db_sync) << "the staging folder is flushed before the "
                                               "append is recorded";

  size_t content_sync = find("fsync\\(\\d+<" + dated + "/\\." + it.id + "\\.part>\\)");
  size_t renamed = find("rename(at2)?\\(.*\\." + it.id + "\\.part.*IMG_0001\\.JPG");
  ASSERT_NE(renamed, std::string::npos);
  EXPECT_LT(content_sync, renamed);
  size_t dated_sync = find("fsync\\(\\d+<" + dated + ">\\)", renamed);
  ASSERT_NE(dated_sync, std::string::npos) << "the dated folder is flushed after the rename";
  size_t stored_sync = find("(fsync|fdatasync)\\(\\d+<" + e.cfg.DBPath + "-wal>\\)", dated_sync);
  EXPECT_NE(stored_sync, std::string::npos) << "and before the item is recorded stored";
  // The new folders above the photo are recorded in their parents.
  for (const std::string& parent : {e.Photos(), e.Photos() + "/2024"}) {
    EXPECT_NE(find("fsync\\(\\d+<" + parent + ">\\)"), std::string::npos) << parent;
  }
}

// ---- Two filings at once -----------------------------------------------------------

TEST(FilingTest, TwoThreadsFileItemsOfOneStoreAndNeverTheSameTwice) {
  Env e;
  constexpr int kRounds = 6;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // Two different photos with one name and one day: both race for IMG_0001.JPG.
    auto a = e.Make(testing_::Content(400000, 2 * round + 1));
    auto b = e.Make(testing_::Content(400000, 2 * round + 2));
    e.Stage(a);
    e.Stage(b);
    // Both threads start at once. A mutex and a condition variable rather than
    // std::barrier, whose wait on an atomic can sleep for ever in the Windows build's
    // standard library.
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
    std::vector<ProcessResult> results(4);
    auto work = [&](int t, const Env::Item& first, const Env::Item& second) {
      {
        std::unique_lock lock(mu);
        if (++arrived == 2) cv.notify_all();
        cv.wait(lock, [&] { return arrived == 2; });
      }
      results[2 * t] = e.store->Process(first.id);
      results[2 * t + 1] = e.store->Process(second.id);
    };
    std::thread t0(work, 0, std::cref(a), std::cref(b));
    std::thread t1(work, 1, std::cref(b), std::cref(a));
    t0.join();
    t1.join();
    for (const ProcessResult& r : results) {
      if (r.Err) {
        EXPECT_EQ(r.Err, ErrNotReceiving()) << "only refused while the other thread files it";
        EXPECT_EQ(r.Status.State, "verifying");
      } else {
        EXPECT_EQ(r.Status.State, "stored");
      }
    }
    auto sa = e.store->Status(a.id), sb = e.store->Status(b.id);
    ASSERT_EQ(sa->State, "stored");
    ASSERT_EQ(sb->State, "stored");
    EXPECT_NE(sa->Path, sb->Path);
    EXPECT_EQ(testing_::FileHash(e.Abs(sa->Path)), base::Sha256Hex(a.content));
    EXPECT_EQ(testing_::FileHash(e.Abs(sb->Path)), base::Sha256Hex(b.content));
  }
  // Every item filed exactly once: one record each, one file each.
  std::map<std::string, int> filed;
  for (const auto& l : e.capture->With("item rangé"))
    ++filed[l.attrs.at("item_id")];
  EXPECT_EQ(filed.size(), 2u * kRounds);
  for (const auto& [id, n] : filed)
    EXPECT_EQ(n, 1) << id;
  EXPECT_EQ(Files(e.Abs(kDay)).size(), 2u * kRounds);
}

TEST(FileHasHashTest, ComparesTheWholeContent) {
  base::TempDir dir;
  ASSERT_TRUE(base::WriteFile(dir.Join("empty"), ""));
  ASSERT_TRUE(base::WriteFile(dir.Join("big"), testing_::Content(3 << 20)));
  EXPECT_TRUE(*fileHasHash(dir.Join("empty"), base::Sha256Hex("")));
  EXPECT_TRUE(*fileHasHash(dir.Join("big"), base::Sha256Hex(testing_::Content(3 << 20))));
  EXPECT_FALSE(*fileHasHash(dir.Join("big"), base::Sha256Hex(testing_::Content(3 << 20, 2))));
  EXPECT_TRUE(base::IsNotExist(fileHasHash(dir.Join("missing"), "").error()));
}

}  // namespace
}  // namespace ingest
