// The ASCII armor of age files: Base64 lines of 64 columns between
// "-----BEGIN AGE ENCRYPTED FILE-----" and "-----END AGE ENCRYPTED FILE-----".
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace age {

// Encodes what is written to it. Close writes the last line and the end marker and
// must be called.
class ArmorWriter final : public base::Writer {
 public:
  explicit ArmorWriter(base::Writer& dst) : dst_(dst) {}
  base::Result<void> Write(std::string_view data) override;
  base::Result<void> Close();

 private:
  base::Result<void> Start();
  base::Result<void> EmitLines(bool final);

  base::Writer& dst_;
  std::string pending_;  // bytes not yet encoded (less than one line's worth)
  bool started_ = false;
  bool closed_ = false;
};

// Decodes an armored file. White space may surround the armor; anything else around it,
// a malformed line or a non-canonical encoding fails with ErrInvalidArmor. Read errors
// of `src` pass through unchanged.
class ArmorReader final : public base::Reader {
 public:
  explicit ArmorReader(base::Reader& src);
  ~ArmorReader() override;
  base::Result<size_t> Read(std::span<char> buf) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace age
