// Reading device rows, shared by the registry's operations and its pairing side.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "lan/devices.h"
#include "sqlitedb/sqlitedb.h"

namespace lan::detail {

// Every row in pairing order, and the row of one identifier; both select the columns
// scanDevice reads.
extern const std::string_view kListDevicesSQL;
extern const std::string_view kDeviceByIDSQL;

// A stored Unix second as the registry hands times out: whole seconds, local zone.
base::Time wholeSecond(int64_t unix);
// The current row of a query over the device columns.
base::Result<Device> scanDevice(const sqlitedb::Rows& rows);

}  // namespace lan::detail
