// The Windows adapter table: GetAdaptersAddresses for every address family.
#include <winsock2.h>
// winsock2.h before windows.h
#include <windows.h>
// windows.h first
#include <iphlpapi.h>

#include <vector>

#include "base/win.h"
#include "lan/detail/addrs.h"

namespace lan::detail {

AdapterTable SystemAdapterTable() {
  return [](uint32_t flags, uint32_t buffer_size) {
    AdapterReply reply;
    // Aligned for the records the call writes into it.
    std::vector<uint64_t> buf((buffer_size + sizeof(uint64_t) - 1) / sizeof(uint64_t) + 1);
    ULONG size = buffer_size;
    auto* first = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data());
    ULONG rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, first, &size);
    if (rc == ERROR_BUFFER_OVERFLOW) {
      reply.status = AdapterStatus::kBufferOverflow;
      reply.size_needed = size;
      return reply;
    }
    if (rc == ERROR_NO_DATA) {
      reply.status = AdapterStatus::kOk;  // no adapter at all
      return reply;
    }
    if (rc != ERROR_SUCCESS) return reply;
    reply.status = AdapterStatus::kOk;
    for (auto* a = first; a; a = a->Next) {
      AdapterRecord r;
      if (a->Description) r.description = base::Narrow(a->Description);
      if (a->FriendlyName) r.friendly_name = base::Narrow(a->FriendlyName);
      r.if_type = a->IfType;
      r.ipv4_index = a->IfIndex;
      r.ipv6_index = a->Ipv6IfIndex;
      r.has_gateway = a->FirstGatewayAddress != nullptr;
      reply.adapters.push_back(std::move(r));
    }
    return reply;
  };
}

}  // namespace lan::detail
