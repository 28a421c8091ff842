// No adapter table here: the query answers an empty list.
#include "lan/detail/addrs.h"

namespace lan::detail {

AdapterTable SystemAdapterTable() {
  return [](uint32_t, uint32_t) { return AdapterReply{AdapterStatus::kOk, 0, {}}; };
}

}  // namespace lan::detail
