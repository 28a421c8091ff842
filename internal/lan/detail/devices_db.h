// Reading device rows, shared by the registry's operations and its pairing side.
#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>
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

// Connections that read a device's row for the check of each call, each used by one
// call at a time, so that calls from several phones do not queue behind one another's
// read; each read still sees what was committed when it starts.
struct Readers {
  static constexpr size_t kMax = 8;
  std::mutex mu;
  std::vector<sqlitedb::DB> idle;
  size_t opened = 0;    // the attempts to open one, failed ones included
  bool closed = false;  // the registry was closed: none is used or kept any more
};

// A stored Unix second as the registry hands times out: whole seconds, local zone.
base::Time wholeSecond(int64_t unix);
// The current row of a query over the device columns.
base::Result<Device> scanDevice(const sqlitedb::Rows& rows);

}  // namespace lan::detail
