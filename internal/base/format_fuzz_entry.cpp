#include "base/format_fuzz_entry.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/unicode.h"

namespace base {

void FormatFuzzOne(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  // The first half is the format, the rest feeds the arguments.
  std::string format = in.substr(0, size / 2);
  std::string rest = in.substr(size / 2);
  std::vector<Arg> args;
  for (size_t i = 0; i < rest.size() && args.size() < 6; ++i) {
    unsigned char b = static_cast<unsigned char>(rest[i]);
    switch (b % 7) {
      case 0:
        args.emplace_back(static_cast<int64_t>(b) * -12345);
        break;
      case 1:
        args.emplace_back(rest.substr(i, 5));
        break;
      case 2:
        args.emplace_back(static_cast<double>(b) / 7.0);
        break;
      case 3:
        args.emplace_back(New(rest.substr(i, 3)));
        break;
      case 4:
        args.emplace_back(b % 2 == 0);
        break;
      case 5:
        args.emplace_back(static_cast<uint64_t>(b) << 40);
        break;
      default:
        args.emplace_back(nullptr);
        break;
    }
  }
  // Any format with any arguments formats without crashing, and wraps only errors.
  (void)Sprintf(format, std::span<const Arg>(args));
  Error e = Errorf(format, std::span<const Arg>(args));
  for (const Error& w : e.unwrap()) {
    if (!w) std::abort();
  }
  // Quoting is always valid UTF-8 and always round-trips (invalid bytes as \xNN).
  std::string q = Quote(in);
  if (!ValidUTF8(q)) std::abort();
  auto back = Unquote(q);
  if (!back || *back != in) std::abort();
  std::string qa = QuoteToASCII(in);
  for (char c : qa) {
    if (static_cast<unsigned char>(c) >= 0x80) std::abort();
  }
  auto back2 = Unquote(qa);
  if (!back2 || *back2 != in) std::abort();
  // Replacing invalid bytes keeps the rune count and always gives valid UTF-8.
  std::string fixed = ToValidUTF8(in);
  if (!ValidUTF8(fixed) || RuneCount(fixed) != RuneCount(in)) std::abort();
}

}  // namespace base
