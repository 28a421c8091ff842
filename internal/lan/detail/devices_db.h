// Reading device rows, shared by the registry's operations and its pairing side.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "lan/devices.h"
#include "sqlitedb/sqlitedb.h"

namespace lan::detail {

// Every row in pairing order, and the row of one identifier; both select the columns
// scanDevice reads.
extern const std::string_view kListDevicesSQL;
extern const std::string_view kDeviceByIDSQL;

// Opens the registry file at path as OpenDevices does, without filling folders.
base::Result<sqlitedb::DB> openRegistry(std::string_view path);

// Connections that check a device's row for each call (read again only once something
// was committed), each used by one call at a time, so that calls from several phones
// do not queue behind one another's read; each read still sees what was committed
// when it starts.
struct Readers {
  static constexpr size_t kMax = 8;
  std::mutex mu;
  std::vector<sqlitedb::DB> idle;
  // The rows read last, each with the mark of the last commit taken before it was
  // read: a row is used again only while the mark is the same, so that nothing
  // committed since, by this process or another (a revocation), is missed.
  struct Seen {
    Device device;
    sqlitedb::CommitMark mark;
  };
  static constexpr size_t kMaxSeen = 256;
  std::unordered_map<std::string, Seen> seen;
  size_t opened = 0;    // the attempts to open one, failed ones included
  bool closed = false;  // the registry was closed: none is used or kept any more
};

// A stored Unix second as the registry hands times out: whole seconds, local zone.
base::Time wholeSecond(int64_t unix);
// The current row of a query over the device columns.
base::Result<Device> scanDevice(const sqlitedb::Rows& rows);

}  // namespace lan::detail
