// The upload store on a real destination and items database: announcements, staging
// with offsets, status, pending items after a restart, abandoned uploads.
#include "ingest/store.h"

#include <fcntl.h>
#include <signal.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "i18n/i18n.h"
#include "ingest/testfixture.h"
#include "testutil/testutil.h"

namespace ingest {
namespace {

using testing_::Env;

// Sixty-four lower-case hex digits, the only hash shape Begin accepts. No test content hashes to
// it, so items announced with it can be staged but never verified.
const std::string kHash(64, 'a');

// Runs the statement with the sqlite3 program on the store's own database file and fails the test
// on a non-zero exit. It returns the output without trailing newlines, with columns joined by '|',
// so one row of "lan" and an empty device comes back as "lan|".
std::string Sql(const Env& e, const std::string& sql) {
  auto r = testutil::Run({"sqlite3", e.cfg.DBPath}, sql);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return std::string(base::Trim(r.out, "\n"));
}

// A body that fails after handing out some bytes, as a connection that breaks.
class BrokenBody final : public base::Reader {
 public:
  // The bytes are handed out across as many reads as the caller's buffers need. After that, every
  // read fails with err_ instead of signalling the end, so the store sees exactly data_.size()
  // good bytes and then the failure.
  BrokenBody(std::string data, base::Error err) : data_(std::move(data)), err_(std::move(err)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    // Once pos_ reaches the end, the stored error is returned on this read and on every read after
    // it.
    if (pos_ == data_.size()) return base::Fail(err_);
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  base::Error err_;
  size_t pos_ = 0;
};

// Other packages test these by identity and show their texts.
TEST(IngestErrorsTest, FixedErrorsAndTheirTexts) {
  // errNoRow and ErrUnknownItem carry the same text. The pairwise check below still requires them
  // to differ, so equal texts never imply equal errors.
  const std::pair<const base::Error*, std::string_view> sentinels[] = {
      {&errNoRow(), "ingest: item inconnu"},
      {&ErrDestinationUnavailable(), "ingest: destination indisponible"},
      {&ErrNoMarker(), "absent ou sans marqueur"},
      {&ErrOtherAgentMarker(), "marqueur d'un autre agent"},
      {&ErrDestinationInUse(), "ingest: destination déjà utilisée par un autre agent"},
      {&ErrFolderExists(), "ingest: un dossier porte déjà ce nom"},
      {&ErrInvalidAnnounce(), "ingest: annonce d'item invalide"},
      {&ErrUnknownItem(), "ingest: item inconnu"},
      {&ErrAlreadyAnnounced(), "ingest: item déjà annoncé avec une autre taille ou un autre hash"},
      {&ErrDiskFull(), "ingest: espace disque insuffisant"},
      {&ErrNotReceiving(), "ingest: l'item n'est pas en réception"},
      {&ErrIncomplete(), "ingest: l'item n'est pas reçu en entier"},
      {&ErrTooManyBytes(), "ingest: plus d'octets que la taille annoncée"},
      {&ErrEncryptedHashMismatch(), "ingest: SHA-256 du chiffré différent de celui annoncé"},
      {&ErrVerificationFailed(), "ingest: vérification échouée"},
  };
  // Each sentinel must have its listed text and be translatable. It is compared once with each
  // earlier entry (j < i), so every pair is checked exactly once.
  for (size_t i = 0; i < std::size(sentinels); ++i) {
    EXPECT_EQ(sentinels[i].first->text(), sentinels[i].second);
    EXPECT_NE(i18n::AsMsg(*sentinels[i].first), nullptr) << "translatable";
    for (size_t j = 0; j < i; ++j)
      EXPECT_NE(*sentinels[i].first, *sentinels[j].first) << sentinels[i].second;
  }
  // An input/output failure keeps its cause findable.
  base::Error io = ioErr(base::Errorf("%w: %s", ErrDiskFull(), "x"));
  // ioErr marks the wrapped error as an input/output failure without hiding it: base::Is still
  // finds ErrDiskFull through the wrapper. The bare sentinel is not marked, and wrapping nothing
  // yields no error.
  EXPECT_TRUE(isIOError(io));
  EXPECT_TRUE(base::Is(io, ErrDiskFull()));
  EXPECT_FALSE(isIOError(ErrDiskFull()));
  EXPECT_FALSE(ioErr(nullptr));
}

// Both failures report the same text, so a caller cannot tell from it which of the two was
// missing.
TEST(StoreOpenTest, NeedsADestinationAndKeys) {
  Env e;
  Config no_dest = e.cfg;
  no_dest.Dest = nullptr;
  Config no_keys = e.cfg;
  no_keys.Identities.clear();
  // Each config is a copy of the working one with a single field emptied, so the refusal comes
  // from that field alone.
  for (const Config& c : {no_dest, no_keys}) {
    auto s = Store::Open(c);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().text(), "ingest: destination et clés obligatoires");
  }
}

// The refused cases all reuse `id`, so the final Status check proves none of them left a row. The
// accepted cases take fresh identifiers, because announcing one id again with another size would
// fail as already announced rather than as invalid.
TEST(StoreAnnounceTest, MalformedAnnouncementsAreRefused) {
  Env e;
  const std::string id = protocol::NewUUID();
  struct Case {
    std::string name, id;
    int64_t size;
    std::string hash, source;
    bool ok;
  } cases[] = {
      {"size 0", id, 0, kHash, "lan", false},
      {"size 1", protocol::NewUUID(), 1, kHash, "lan", true},
      {"largest size", protocol::NewUUID(), 10741088256, kHash, "relay", true},
      {"one byte too large", id, 10741088257, kHash, "lan", false},
      {"negative size", id, -5, kHash, "lan", false},
      {"63 hex digits", id, 10, std::string(63, 'a'), "lan", false},
      {"upper-case hex", id, 10, std::string(64, 'A'), "lan", false},
      {"not hex", id, 10, std::string(64, 'g'), "lan", false},
      {"other source", id, 10, kHash, "usb", false},
      {"not a UUID", "photo-1", 10, kHash, "lan", false},
      {"upper-case UUID", base::AsciiUpper(id), 10, kHash, "lan", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = e.store->Begin(c.id, c.size, c.hash, c.source);
    if (c.ok) {
      ASSERT_TRUE(st.has_value()) << st.error().text();
      EXPECT_EQ(st->State, "receiving");
      EXPECT_EQ(st->Size, c.size);
      EXPECT_EQ(st->Offset, 0);
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error(), ErrInvalidAnnounce());
    }
  }
  EXPECT_EQ(e.store->Status(id).error(), ErrUnknownItem()) << "nothing recorded";
}

// The store must see 2 × size + Margin free bytes. For 500 bytes and a margin of 1000, that is
// 2000: 2000 free passes and 1999 is refused. `free` is captured by reference, so changing it
// between calls changes what the next Begin sees.
TEST(StoreAnnounceTest, FreeSpaceMustHoldTwiceTheItemAndTheMargin) {
  uint64_t free = 0;
  Config c;
  c.Margin = 1000;
  c.FreeSpace = [&](std::string_view) -> base::Result<uint64_t> { return free; };
  Env e({}, c);
  free = 2 * 500 + 1000;
  auto ok = e.store->Begin(protocol::NewUUID(), 500, kHash, "lan");
  EXPECT_TRUE(ok.has_value()) << ok.error().text();

  free -= 1;
  auto full = e.store->Begin(protocol::NewUUID(), 500, kHash, "lan");
  ASSERT_FALSE(full.has_value());
  EXPECT_TRUE(base::Is(full.error(), ErrDiskFull()));
  EXPECT_EQ(full.error().text(),
            "ingest: espace disque insuffisant: 1999 octets libres, 2000 nécessaires");

  // Static so the error outlives the lambda that returns it; base::Is then finds this very error
  // inside the store's wrapped one.
  static const base::Error boom = base::New("statfs failed");
  // The store is dropped before cfg changes because Reopen builds the new store from e.cfg.
  e.store.reset();
  e.cfg.FreeSpace = [](std::string_view) -> base::Result<uint64_t> { return base::Fail(boom); };
  e.Reopen();
  auto unknown = e.store->Begin(protocol::NewUUID(), 500, kHash, "lan");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(base::Is(unknown.error(), boom));
  EXPECT_EQ(unknown.error().text(), "ingest: espace libre inconnu : statfs failed");
}

// On a repeated announcement only the missing bytes count twice: 2 × 1000 − 400 staged + 100
// margin = 1700 must be free. With 1699, Begin is refused even though 400 bytes are already on
// disk.
TEST(StoreAnnounceTest, AResumeChecksOnlyTheSpaceForTheRest) {
  uint64_t free = uint64_t{1} << 40;
  Config c;
  c.Margin = 100;
  c.FreeSpace = [&](std::string_view) -> base::Result<uint64_t> { return free; };
  Env e({}, c);
  const std::string id = protocol::NewUUID();
  ASSERT_TRUE(e.store->Begin(id, 1000, kHash, "lan").has_value());
  // The second argument caps each read, so these 400 bytes arrive in four reads of 100.
  base::StringReader part(std::string(400, 'x'), 100);
  ASSERT_EQ(e.store->Append(id, 0, part).Staged, 400);

  free = 2 * 1000 - 400 + 100;  // exactly what the rest needs
  auto again = e.store->Begin(id, 1000, kHash, "lan");
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(again->Offset, 400);
  EXPECT_FALSE(again->Complete());
  free -= 1;
  EXPECT_TRUE(base::Is(e.store->Begin(id, 1000, kHash, "lan").error(), ErrDiskFull()));
}

TEST(StoreAnnounceTest, RepeatedAnnouncements) {
  Env e;
  auto stored = e.Make(testing_::Content(3000));
  Status filed = e.File(stored);
  ASSERT_EQ(filed.State, "stored");
  const std::string id = protocol::NewUUID();
  ASSERT_TRUE(e.store->Begin(id, 100, kHash, "lan").has_value());

  // A differing hash or size on a known id is refused.
  EXPECT_EQ(e.store->Begin(id, 100, std::string(64, 'b'), "lan").error(), ErrAlreadyAnnounced());
  EXPECT_EQ(e.store->Begin(id, 101, kHash, "lan").error(), ErrAlreadyAnnounced());
  // The same size and hash are accepted again even with another source and a sender. The row is
  // not rewritten, so the first source stays and the device column stays empty.
  auto same = e.store->BeginFrom(id, 100, kHash, "relay", Sender{"dev", "Phone"});
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(Sql(e, "SELECT source, device_id FROM items WHERE item_id = '" + id + "'"), "lan|")
      << "the first announcement's source and sender stay";

  // A stored item answers with its stored status whatever is announced.
  auto again = e.store->Begin(stored.id, 7, kHash, "relay");
  // For a stored item, the size, hash and source announced are ignored and the filing's status
  // comes back unchanged.
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(*again, filed);
  EXPECT_EQ(again->Offset, 0);
}

TEST(StoreAnnounceTest, UnusableDestinationIsRefused) {
  Env e;
  // Deleting the destination's marker file is enough to make the store refuse it.
  ASSERT_TRUE(base::Remove(base::JoinPath(e.dest->Root, kMarkerName)).has_value());
  auto st = e.store->Begin(protocol::NewUUID(), 10, kHash, "lan");
  ASSERT_FALSE(st.has_value());
  // The error matches both the general unavailability and its specific cause, and DestStatus
  // agrees without a separate check by the caller.
  EXPECT_TRUE(base::Is(st.error(), ErrDestinationUnavailable()));
  EXPECT_TRUE(base::Is(st.error(), ErrNoMarker()));
  EXPECT_FALSE(e.store->DestStatus().Available);
}

// The hash kept from a complete upload is the staging file's, or there is none (filing
// hashes the file then); `kept` says which one the test expects.
void ExpectReceivedHash(const Env& e, const std::string& id, bool kept) {
  // The store's kept hash for the staging file, compared with the file's real hash, or with ""
  // when the store kept none.
  EXPECT_EQ(StoreTestHooks::ReceivedHash(*e.store, id),
            kept ? testing_::FileHash(e.dest->stagingPath(id)) : "");
}

TEST(StoreAppendTest, StagesInPiecesAtTheRightOffsets) {
  Env e;
  const std::string id = protocol::NewUUID();
  const std::string data = testing_::Content(10);
  ASSERT_TRUE(e.store->Begin(id, 10, base::Sha256Hex(data), "lan").has_value());

  // Three bytes arrive in reads of two (2 + 1), so one append spans several reads.
  base::StringReader first(data.substr(0, 3), 2);
  AppendResult a = e.store->Append(id, 0, first);
  EXPECT_FALSE(a.Err);
  EXPECT_EQ(a.Staged, 3);
  auto st = base::Stat(e.dest->stagingPath(id));
  ASSERT_TRUE(st.has_value());
#ifndef _WIN32  // Windows rights are access lists, not mode bits
  // The staging file is created readable and writable by its owner only.
  EXPECT_EQ(st->st_mode & 0777, 0600);
#endif

  base::StringReader wrong(data.substr(3), 4);
  // The store expects offset 3, and 5 is refused whole. Staged stays 3, the OffsetError carries
  // Current = 3 for the client to resume from, and nothing is written.
  AppendResult w = e.store->Append(id, 5, wrong);
  EXPECT_EQ(w.Staged, 3);
  auto* off = base::As<OffsetError>(w.Err);
  ASSERT_NE(off, nullptr) << w.Err.text();
  EXPECT_EQ(off->Current, 3);
  // D formats the message in its default (French) text; T with "en" gives its English translation
  // with the same argument.
  EXPECT_EQ(w.Err.text(), i18n::D("ingest: mauvais offset, l'agent attend %d", 3));
  EXPECT_EQ(i18n::T("en", "ingest: mauvais offset, l'agent attend %d", 3),
            "ingest: wrong offset, the agent expects 3");
  EXPECT_EQ(e.store->Status(id)->Offset, 3) << "nothing written";

  // The offset must equal the staged size exactly: resending bytes already staged is refused too,
  // not skipped.
  base::StringReader same_again(data.substr(0, 3), 3);
  EXPECT_NE(base::As<OffsetError>(e.store->Append(id, 0, same_again).Err), nullptr)
      << "a repeated piece is refused";

  base::StringReader rest(data.substr(3), 4);
  AppendResult r = e.store->Append(id, 3, rest);
  EXPECT_FALSE(r.Err) << r.Err.text();
  EXPECT_EQ(r.Staged, 10);
  auto status = e.store->Status(id);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->Complete());
  EXPECT_EQ(testing_::FileHash(e.dest->stagingPath(id)), base::Sha256Hex(data));
  // A complete upload is listed as pending, waiting to be filed.
  EXPECT_EQ(e.store->Pending().value(), std::vector<std::string>{id});
  ExpectReceivedHash(e, id, true);
}

TEST(StoreAppendTest, ABodyLongerThanTheItemStopsAtItsSize) {
  Env e;
  const std::string id = protocol::NewUUID();
  ASSERT_TRUE(e.store->Begin(id, 10, kHash, "lan").has_value());
  // Six bytes of ten staged, then a ten-byte body is offered at offset 6.
  base::StringReader six(std::string(6, 'a'), 6);
  ASSERT_EQ(e.store->Append(id, 0, six).Staged, 6);
  base::StringReader ten(std::string(10, 'b'), 3);
  // The store takes only the 4 bytes that complete the item and then reports too many bytes.
  // Staged is 10 and the kept bytes stay, giving "aaaaaabbbb".
  AppendResult a = e.store->Append(id, 6, ten);
  EXPECT_EQ(a.Err, ErrTooManyBytes());
  EXPECT_EQ(a.Staged, 10);
  EXPECT_EQ(*base::ReadFile(e.dest->stagingPath(id)), "aaaaaabbbb");

  // Once complete, any further byte is too many.
  base::StringReader one("c", 1);
  // At offset 10 of a complete item, the single extra byte is refused and the file keeps its 10
  // bytes.
  AppendResult more = e.store->Append(id, 10, one);
  EXPECT_EQ(more.Err, ErrTooManyBytes());
  EXPECT_EQ(more.Staged, 10);
  EXPECT_EQ(base::Stat(e.dest->stagingPath(id))->st_size, 10);
  ExpectReceivedHash(e, id, true);
}

TEST(StoreAppendTest, ABrokenBodyKeepsWhatArrived) {
  Env e;
  const std::string id = protocol::NewUUID();
  // Nine MiB, so the 5 MiB break falls after several buffered writes and the rest spans more of
  // them.
  const std::string data = testing_::Content(9 << 20);  // more than one write buffer
  ASSERT_TRUE(e.store->Begin(id, static_cast<int64_t>(data.size()), kHash, "lan").has_value());
  static const base::Error reset = base::New("connection reset");
  BrokenBody broken(data.substr(0, 5 << 20), reset);
  // Append returns the body's own error unchanged, with Staged equal to exactly the 5 MiB
  // delivered before it.
  AppendResult a = e.store->Append(id, 0, broken);
  EXPECT_EQ(a.Err, reset);
  EXPECT_EQ(a.Staged, 5 << 20);
  base::StringReader rest(data.substr(5 << 20), 1 << 16);
  // The next append resumes at a.Staged, and the whole file then hashes like the data, so nothing
  // was lost or doubled at the break.
  AppendResult r = e.store->Append(id, a.Staged, rest);
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(testing_::FileHash(e.dest->stagingPath(id)), base::Sha256Hex(data));
  ExpectReceivedHash(e, id, true);

  // Begun before a restart, the upload's first bytes were hashed by no one.
  const std::string other = protocol::NewUUID();
  // The Begin result is tested only as a boolean.
  ASSERT_TRUE(e.store->Begin(other, static_cast<int64_t>(data.size()), kHash, "lan"));
  BrokenBody part(data.substr(0, 1 << 20), reset);
  ASSERT_EQ(e.store->Append(other, 0, part).Staged, 1 << 20);
  // Reopening between the two pieces loses the running hash of the first MiB, so no hash is kept
  // and filing must read the file.
  e.Reopen();
  base::StringReader end(data.substr(1 << 20), 1 << 16);
  ASSERT_FALSE(e.store->Append(other, 1 << 20, end).Err);
  ExpectReceivedHash(e, other, false);
}

TEST(StoreAppendTest, ResumesAtAnyByteAcrossWriteBuffers) {
  // Bodies that end and resume inside a write, in reads of odd sizes.
  Env e;
  const std::string id = protocol::NewUUID();
  const std::string data = testing_::Content((600 << 10) + 12345);
  ASSERT_TRUE(e.store->Begin(id, static_cast<int64_t>(data.size()), kHash, "lan").has_value());
  int64_t at = 0;
  // First 311419 bytes in reads of 7001, then 1 byte, then 16383 bytes in reads of 4099. Each
  // piece ends at an odd point and is not a multiple of its read size. The last piece asks for
  // more than remains, and substr clips it to the rest.
  for (auto [len, step] : {std::pair<size_t, size_t>{(256 << 10) + (16 << 10) * 3 + 123, 7001},
                           {1, 1},
                           {(16 << 10) - 1, 4099},
                           {data.size(), 65536}}) {
    base::StringReader body(data.substr(static_cast<size_t>(at), len), step);
    AppendResult a = e.store->Append(id, at, body);
    ASSERT_FALSE(a.Err) << a.Err.text();
    // Staged is the new end, or the item size once the clipped last piece completes it.
    ASSERT_EQ(a.Staged, std::min<int64_t>(at + static_cast<int64_t>(len), data.size()));
    at = a.Staged;
    // After every piece, the file on disk is exactly the prefix received so far.
    ASSERT_EQ(*base::ReadFile(e.dest->stagingPath(id)), data.substr(0, static_cast<size_t>(at)));
  }
  EXPECT_TRUE(e.store->Status(id)->Complete());
  ExpectReceivedHash(e, id, true);
}

TEST(StoreAppendTest, AWriteFailingPartWayIsAnErrorAndKeepsAPrefix) {
#ifdef _WIN32
  GTEST_SKIP() << "a file size limit (setrlimit) is Linux's";
#else
  Env e;
  const std::string id = protocol::NewUUID();
  const std::string data = testing_::Content(600 << 10);
  ASSERT_TRUE(e.store->Begin(id, static_cast<int64_t>(data.size()), kHash, "lan").has_value());
  {
    // Files of this process may not grow past 300,000 bytes: writes beyond fail.
    struct sigaction ignore {
    }, old_action{};
    // Ignoring SIGXFSZ makes a write past the limit fail with EFBIG instead of ending the process.
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // Only the soft limit is lowered, to 300000. The hard limit is kept so the old soft limit can
    // be restored.
    rlimit limit{300000, old_limit.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    base::StringReader body(data, 10000);
    // The limits are restored right after this call, before any assertion can return from the
    // block and leave later writes limited.
    AppendResult a = e.store->Append(id, 0, body);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::sigaction(SIGXFSZ, &old_action, nullptr);
    // The system error number survives the store's wrapping of the write failure.
    EXPECT_EQ(base::ErrnoOf(a.Err), EFBIG) << a.Err.text();
  }
  auto staged = base::ReadFile(e.dest->stagingPath(id));
  ASSERT_TRUE(staged.has_value());
  EXPECT_LE(staged->size(), 300000u);
  EXPECT_EQ(*staged, data.substr(0, staged->size()));
  auto st = e.store->Status(id);
  ASSERT_TRUE(st.has_value());
  EXPECT_FALSE(st->Complete());
  // The reported offset equals the staging file's size, so a client resuming from Status writes
  // right after the bytes that really landed.
  EXPECT_EQ(st->Offset, static_cast<int64_t>(staged->size()));

  // The phone resumes from the status.
  base::StringReader rest(data.substr(staged->size()), 65536);
  AppendResult r = e.store->Append(id, st->Offset, rest);
  EXPECT_FALSE(r.Err) << r.Err.text();
  EXPECT_EQ(*base::ReadFile(e.dest->stagingPath(id)), data);
  // The failed write may have left bytes its hash did not take: filing hashes the file.
  ExpectReceivedHash(e, id, false);
#endif
}

TEST(StoreAppendTest, RefusedAppends) {
  Env e;
  auto stored = e.Make("photo");
  e.File(stored);
  base::StringReader body("x", 1);
  // An item already stored takes no more bytes.
  EXPECT_EQ(e.store->Append(stored.id, 0, body).Err, ErrNotReceiving());
  AppendResult unknown = e.store->Append(protocol::NewUUID(), 0, body);
  EXPECT_EQ(unknown.Err, ErrUnknownItem());
  EXPECT_EQ(unknown.Err.text(), "ingest: item inconnu");
  // Same text as errNoRow, but a different error, so callers testing identity see the item as
  // unknown.
  EXPECT_NE(unknown.Err, errNoRow());

  const std::string id = protocol::NewUUID();
  ASSERT_TRUE(e.store->Begin(id, 5, kHash, "lan").has_value());
  ASSERT_TRUE(base::Remove(base::JoinPath(e.dest->Root, kMarkerName)).has_value());
  // After the marker is gone, the append fails before any staging file is created.
  AppendResult unmarked = e.store->Append(id, 0, body);
  EXPECT_TRUE(base::Is(unmarked.Err, ErrDestinationUnavailable()));
  EXPECT_FALSE(base::Exists(e.dest->stagingPath(id)));
}

TEST(StoreAppendTest, OnlyTheAnnouncingDeviceAppends) {
  Env e;
  const std::string data = testing_::Content(10);
  const std::string id = protocol::NewUUID();
  ASSERT_TRUE(e.store->BeginFrom(id, 10, base::Sha256Hex(data), "lan", Sender{"dev-a", "A"}));
  // Another device's bytes are refused as for an item it never announced, and none is
  // staged; without a device named the store does not check.
  struct Case {
    std::string device;
    int64_t offset;
    bool accepted;
  } cases[] = {{"dev-b", 0, false}, {"dev-a", 0, true}, {"dev-b", 4, false}, {"", 4, true}};
  int64_t staged = 0;
  for (const auto& c : cases) {
    base::StringReader piece(data.substr(static_cast<size_t>(c.offset), 4), 4);
    AppendResult a = e.store->Append(id, c.offset, piece, c.device);
    if (c.accepted) {
      EXPECT_FALSE(a.Err) << c.device << ": " << a.Err.text();
      staged = c.offset + 4;
    } else {
      EXPECT_EQ(a.Err, ErrUnknownItem()) << c.device;
    }
    // A refused append leaves the offset where the previous accepted one put it.
    EXPECT_EQ(e.store->Status(id)->Offset, staged) << c.device;
  }

  // An item announced without a sender takes bytes from any device.
  const std::string anon = protocol::NewUUID();
  // Begin records no sender, so any device's bytes are taken.
  ASSERT_TRUE(e.store->Begin(anon, 10, base::Sha256Hex(data), "relay"));
  base::StringReader all(data, 10);
  AppendResult a = e.store->Append(anon, 0, all, "dev-b");
  EXPECT_FALSE(a.Err) << a.Err.text();
  EXPECT_EQ(a.Staged, 10);
}

TEST(StoreAppendTest, AFullDiskMatchesErrDiskFull) {
  if (testutil::kWindows || !base::Exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  Env e;
  const std::string id = protocol::NewUUID();
  ASSERT_TRUE(e.store->Begin(id, 100, kHash, "lan").has_value());
  // The staging path is a link to /dev/full, where every write fails with ENOSPC.
  ASSERT_TRUE(testutil::Symlink("/dev/full", e.dest->stagingPath(id)));
  base::StringReader body(std::string(100, 'x'), 100);
  // The failure matches ErrDiskFull and keeps ENOSPC, and since no byte landed, Staged is 0.
  AppendResult a = e.store->Append(id, 0, body);
  EXPECT_TRUE(base::Is(a.Err, ErrDiskFull())) << a.Err.text();
  EXPECT_EQ(base::ErrnoOf(a.Err), ENOSPC);
  EXPECT_EQ(a.Staged, 0);
}

TEST(StoreStatusTest, OffsetOnlyWhileReceiving) {
  Env e;
  auto it = e.Make(testing_::Content(1000));
  Status filed = e.File(it);
  auto st = e.store->Status(it.id);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->State, "stored");
  // A stored item reports offset 0 and the encrypted size, not the content size.
  EXPECT_EQ(st->Offset, 0);
  EXPECT_EQ(st->Size, static_cast<int64_t>(it.enc.size()));
  // The path is relative to the destination and ends in the header's name.
  EXPECT_EQ(st->Path, "Fernhollow/2024/2024-05-17/IMG_0001.JPG");
  EXPECT_EQ(*st, filed);

  const std::string id = protocol::NewUUID();
  ASSERT_TRUE(e.store->Begin(id, 100, kHash, "lan").has_value());
  // Announced but never appended to: there is no staging file, and the offset is 0.
  EXPECT_EQ(e.store->Status(id)->Offset, 0) << "no staging file yet";
  EXPECT_EQ(e.store->Status(protocol::NewUUID()).error(), ErrUnknownItem());
}

TEST(StoreOpenTest, ItemsBeingFiledAtAStopArePendingAgain) {
  // The test needs the sqlite3 program to edit the database directly.
  QB_REQUIRE_PROGRAM("sqlite3");
  Env e;
  auto it = e.Make(testing_::Content(5000));
  e.Stage(it);
  // The store is closed before the direct edit, so sqlite3 works on the file alone.
  e.store.reset();
  // Marking the row as verifying stands for a filing interrupted by a stop.
  Sql(e, "UPDATE items SET state = 'verifying', updated_at = 1234 WHERE item_id = '" + it.id + "'");
  e.Reopen();
  auto st = e.store->Status(it.id);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->State, "receiving");
  EXPECT_TRUE(st->Complete());
  EXPECT_EQ(e.store->Pending().value(), std::vector<std::string>{it.id});
  // Reopening puts the row back to receiving without touching updated_at.
  EXPECT_EQ(Sql(e, "SELECT updated_at FROM items"), "1234") << "the reset changes no time";
}

// A filing stopped between its record and the removal of the staging file (or whose
// removal failed) left a whole encrypted copy behind; the next opening removes it.
TEST(StoreOpenTest, StagingFilesOfItemsNoLongerReceivingGo) {
  Env e;
  auto stored = e.Make(testing_::Content(5000));
  e.File(stored);
  auto receiving = e.Make(testing_::Content(3000, 2));
  e.Stage(receiving);
  const std::string orphan = e.dest->stagingPath(protocol::NewUUID());
  const std::string foreign = base::JoinPath(e.dest->stagingDir(), "notes.txt");
  // A leftover under a stored item's name, one under a fresh identifier with no row, and a file
  // not named as a staging file.
  for (const auto& p : {e.dest->stagingPath(stored.id), orphan, foreign})
    ASSERT_TRUE(base::WriteFile(p, "left over"));
  e.Reopen();
  EXPECT_FALSE(base::Exists(e.dest->stagingPath(stored.id)));
  EXPECT_FALSE(base::Exists(orphan)) << "no row: nothing could ever resume it";
  EXPECT_TRUE(base::Exists(foreign)) << "not a staging file";
  // The staging file of an item still receiving is left byte for byte.
  EXPECT_EQ(testing_::FileHash(e.dest->stagingPath(receiving.id)), base::Sha256Hex(receiving.enc));
  EXPECT_EQ(e.store->Pending().value(), std::vector<std::string>{receiving.id});
}
TEST(StorePruneTest, ForgetsOnlyAbandonedUploads) {
  using std::chrono::hours;
  Env e;
  // An upload of 100 bytes with 40 staged, made at the clock's start.
  const std::string old_part = e.Partial(100, 40);
  auto failed = e.Make("will fail");
  // The header now claims another content hash and is sealed again, so verification of this item
  // fails.
  failed.header.sha256 = kHash;  // the content will not match
  failed.enc = testing_::Seal(e.keys->Recipient(), failed.header, failed.content);
  // With one attempt allowed and the store reopened under it, a single failed Process puts the
  // item in the error state.
  e.cfg.MaxAttempts = 1;
  e.Reopen();
  e.Stage(failed);
  EXPECT_TRUE(base::Is(e.store->Process(failed.id).Err, ErrVerificationFailed()));
  auto kept = e.Make("kept photo");
  e.File(kept);
  e.clock.Advance(hours(24 * 2));
  const std::string young = e.Partial(100, 10);

  // At prune time old_part is 31 days and 1 second old, past the 30-day limit; young is 29 days
  // and 1 second old, within it. The errored and stored items are as old as old_part but are not
  // receiving, so they stay.
  e.clock.Advance(hours(24 * 29) + std::chrono::seconds(1));
  PruneResult p = e.store->PruneStale(hours(24 * 30));
  EXPECT_FALSE(p.Err) << p.Err.text();
  EXPECT_EQ(p.Forgotten, 1);
  EXPECT_EQ(e.store->Status(old_part).error(), ErrUnknownItem());
  EXPECT_FALSE(base::Exists(e.dest->stagingPath(old_part)));
  EXPECT_EQ(e.store->Status(young)->Offset, 10);
  EXPECT_EQ(e.store->Status(failed.id)->State, "error");
  EXPECT_EQ(e.store->Status(kept.id)->State, "stored");
  // Each forgotten upload is logged once, with its item_id.
  ASSERT_EQ(e.capture->With("envoi abandonné oublié").size(), 1u);
  EXPECT_EQ(e.capture->With("envoi abandonné oublié")[0].attrs["item_id"], old_part);
}

// An append that lands between the choice of the stale items and their removal keeps
// its bytes and its row.
TEST(StorePruneTest, AnAppendAfterTheSelectionIsKept) {
  Env e;
  const std::string id = protocol::NewUUID();
  ASSERT_TRUE(e.store->Begin(id, 100, kHash, "lan").has_value());
  base::StringReader first(std::string(10, 'x'), 10);
  ASSERT_EQ(e.store->Append(id, 0, first).Staged, 10);
  // Thirty-one days on, the upload is past the 30-day limit when the prune selects it.
  e.clock.Advance(std::chrono::hours(24 * 31));
  // The hook runs between the selection and the removal. The append there makes the item active
  // again, so the prune must not forget it.
  StoreTestHooks::AfterPruneSelect(*e.store, [&] {
    base::StringReader more(std::string(20, 'y'), 20);
    EXPECT_EQ(e.store->Append(id, 10, more).Staged, 30);
  });
  PruneResult p = e.store->PruneStale(std::chrono::hours(24 * 30));
  EXPECT_FALSE(p.Err);
  EXPECT_EQ(p.Forgotten, 0);
  auto st = e.store->Status(id);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(st->Offset, 30);
}

TEST(StoreDestStatusTest, AvailabilityAndFreeSpace) {
  Env e;
  DestState ok = e.store->DestStatus();
  EXPECT_TRUE(ok.Available);
  // Free is what the configured FreeSpace reports; the fixture's default answers 1 << 40.
  EXPECT_EQ(ok.Free, uint64_t{1} << 40);

  // Reinitialising the folder for another agent identifier changes its marker, so this store no
  // longer counts the destination as available.
  ASSERT_TRUE(InitDestination(e.dest->Root, protocol::NewUUID(), true).has_value());
  DestState other = e.store->DestStatus();
  EXPECT_FALSE(other.Available);
  // An unavailable destination reports no free space.
  EXPECT_EQ(other.Free, 0u);
}

}  // namespace
}  // namespace ingest
