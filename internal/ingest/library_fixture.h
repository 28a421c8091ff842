// Tests only: a library over a real store, stored photos recorded straight into its
// items database with their files on disk, and the sqlite3 tool to read the rows back.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "ingest/files.h"
#include "ingest/library.h"
#include "ingest/testfixture.h"
#include "protocol/ids.h"
#include "testutil/testutil.h"

namespace ingest::testing_ {

struct LibEnv : Env {
  LibEnv() = default;
  explicit LibEnv(std::string_view parent) : Env(parent) {}

  Library Lib() const { return Library(*store); }

  // The stored path of a place relative to the photos folder.
  std::string Stored(std::string_view under_photos) const {
    auto prefix = base::RelPath(dest->Root, Photos());
    return *prefix + "/" + std::string(under_photos);
  }
  std::string Full(std::string_view stored) const { return Abs(stored); }

  // Writes the file (its folders made) and records it as a stored photo of that
  // device and folder; its id.
  std::string AddStored(std::string_view under_photos, std::string_view content,
                        std::string_view device = "", std::string_view folder = "") {
    const std::string stored = Stored(under_photos);
    EXPECT_TRUE(base::MkdirAll(base::DirName(Full(stored)), 0750).has_value());
    EXPECT_TRUE(base::WriteFile(Full(stored), content).has_value());
    return AddRow(stored, content, device, folder);
  }
  // A stored row for a stored path whose file is left as it is.
  std::string AddRow(std::string_view stored, std::string_view content,
                     std::string_view device = "", std::string_view folder = "",
                     bool duplicate = false) {
    std::string id = protocol::NewUUID();
    auto r = store->db().Exec(
        "INSERT INTO items (item_id, source, enc_size, enc_sha256, state, plain_sha256, path, "
        "duplicate, created_at, updated_at, plain_size, device_id, folder) "
        "VALUES (?, 'lan', 1, ?, 'stored', ?, ?, ?, 1, 1, ?, ?, ?)",
        id, std::string(64, 'e'), base::Sha256Hex(content), stored, duplicate,
        static_cast<int64_t>(content.size()), device, folder);
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return id;
  }

  // The output of the sqlite3 tool for one query, without its last newline.
  std::string Sql(const std::string& sql) const {
    auto r = testutil::Run({"sqlite3", cfg.DBPath}, sql);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return std::string(base::Trim(r.out, "\n"));
  }
  std::string PathOf(const std::string& id) const {
    return Sql("SELECT path FROM items WHERE item_id = '" + id + "';");
  }

  // The files under the photos folder, relative to it.
  std::vector<std::string> PhotoFiles() const { return Files(Photos()); }
};

}  // namespace ingest::testing_
