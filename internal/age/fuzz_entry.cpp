// The age reader's fuzzing entry point.
#include "age/fuzz_entry.h"

#include <string>

#include "age/age.h"
#include "age/armor.h"

namespace age {

void FuzzOne(const uint8_t* data, size_t size) {
  // The public identity and passphrase of the shared test vectors, so that mutated
  // vectors reach the payload.
  static const X25519Identity x = *X25519Identity::Parse(
      "AGE-SECRET-KEY-1EGTZVFFV20835NWYV6270LXYVK2VKNX2MMDKWYKLMGR48UAWX40Q2P2LM0");
  static const ScryptIdentity s = [] {
    auto id = *ScryptIdentity::New("password");
    id.SetMaxWorkFactor(12);  // keeps each input cheap
    return id;
  }();
  std::string in(reinterpret_cast<const char*>(data), size);
  size_t first = in.find_first_not_of(" \t\r\n");
  bool armored = first != std::string::npos && in[first] == '-';
  base::StringReader raw(in);
  ArmorReader armor(raw);
  base::Reader& src = armored ? static_cast<base::Reader&>(armor) : raw;
  const Identity* ids[] = {&x, &s};
  auto r = Decrypt(src, ids);
  if (!r) return;
  std::string buf(70000, '\0');
  while (true) {
    auto n = (*r)->Read(buf);
    if (!n || *n == 0) return;
  }
}

}  // namespace age
