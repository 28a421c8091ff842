// The items database at 200,000 rows: the duplicate lookup that runs once per filed
// item, and a row read by identifier.
#include <benchmark/benchmark.h>

#include <string>

#include "base/file.h"
#include "ingest/db.h"

namespace {

constexpr int kRows = 200000;

// Builds a distinct 64-character hash per row: 1000000 + i has seven digits for any i below kRows,
// so 57 'e's pad it, e.g. i = 5 gives 57 'e's then "1000005".
std::string Hash(int i) {
  std::string n = std::to_string(1000000 + i);
  return std::string(64 - n.size(), 'e') + n;
}

// One database for every benchmark: filling it takes a few seconds.
const sqlitedb::DB& Filled() {
  // Declared before db, so as a function-local static it is destroyed after db and the folder
  // outlives the open database.
  static base::TempDir dir("qb-bench-");
  static sqlitedb::DB db = [] {
    auto opened = ingest::openItemsDB(dir.Join("agent.db"));
    // A static initializer has no benchmark State to report through, so any failure aborts the
    // run.
    if (!opened) std::abort();
    // All rows go in through one transaction, so the fill pays one commit rather than one per row.
    auto filled = opened->InTransaction(
        sqlitedb::TxMode::kImmediate, [](sqlitedb::Transaction& tx) -> base::Result<void> {
          for (int i = 0; i < kRows; ++i) {
            ingest::itemRow r;
            r.ItemID = "item-" + std::to_string(i);
            r.Source = ingest::kSourceLAN;
            r.EncSize = 1 << 20;
            r.EncSHA256 = Hash(i);
            r.State = ingest::kStateReceiving;
            QB_RETURN_IF_ERROR(ingest::insertRow(tx.db(), r, base::Time::Unix(1700000000)));
            // Each row is inserted as receiving, then passed through markStored with the same hash
            // and size and a path under a dated folder; every tenth row passes true as the flag.
            QB_RETURN_IF_ERROR(ingest::markStored(tx.db(), r.ItemID, Hash(i), 1 << 20,
                                                  "Fernhollow/2024/2024-05-17/" + r.ItemID,
                                                  i % 10 == 0, base::Time::Unix(1700000000)));
          }
          return {};
        });
    if (!filled) std::abort();
    return std::move(*opened);
  }();
  return db;
}

void BM_StoredPathByHash(benchmark::State& state) {
  const auto& db = Filled();
  int i = 0;
  for (auto _ : state) {
    // The modulo cycles through every filled hash, so each lookup names a row that exists;
    // building the string is inside the timed loop.
    auto r = ingest::storedPathByHash(db, Hash(i++ % kRows));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_StoredPathByHash);

void BM_StoredPathByHashUnknown(benchmark::State& state) {
  const auto& db = Filled();
  for (auto _ : state) {
    // Hash pads with 'e', so this string matches none of the filled rows.
    auto r = ingest::storedPathByHash(db, std::string(64, '0'));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_StoredPathByHashUnknown);

void BM_GetRow(benchmark::State& state) {
  const auto& db = Filled();
  int i = 0;
  for (auto _ : state) {
    // Cycles through the identifiers exactly as inserted, "item-0" to "item-199999".
    auto r = ingest::getRow(db, "item-" + std::to_string(i++ % kRows));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_GetRow);

}  // namespace
