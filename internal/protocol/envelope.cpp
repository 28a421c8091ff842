// Reading and checking the item envelope, and the content reader that verifies size and
// SHA-256 at its end.
#include "protocol/envelope.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/format.h"
#include "base/json.h"
#include "base/unicode.h"
#include "i18n/i18n.h"
#include "protocol/errors.h"
#include "protocol/ids.h"

namespace protocol {

const base::Error& ErrBadMagic() {
  // Each sentinel is built once and returned by reference, so callers can match wrapped errors
  // against the same value.
  static const base::Error e = i18n::New("protocol: marqueur QLBK absent");
  return e;
}
const base::Error& ErrUnknownVersion() {
  static const base::Error e = i18n::New("protocol: version de format inconnue");
  return e;
}
const base::Error& ErrHeaderTooLarge() {
  static const base::Error e = i18n::New("protocol: en-tête trop grand");
  return e;
}
const base::Error& ErrBadHeader() {
  static const base::Error e = i18n::New("protocol: en-tête invalide");
  return e;
}
const base::Error& ErrSizeMismatch() {
  static const base::Error e = i18n::New("protocol: taille du contenu différente de l'en-tête");
  return e;
}
const base::Error& ErrHashMismatch() {
  static const base::Error e = i18n::New("protocol: SHA-256 du contenu différent de l'en-tête");
  return e;
}
const base::Error& ErrBadPairing() {
  static const base::Error e = i18n::New("protocol: QR d'appairage invalide");
  return e;
}

namespace {

base::Result<void> ValidateName(std::string_view name) {
  // "." and ".." are rejected because they would name the folder itself or its parent.
  if (name.empty() || name == "." || name == "..") {
    return base::Fail(i18n::Errorf("%w: nom de fichier vide ou réservé", ErrBadHeader()));
  }
  if (name.size() >= 256)
    return base::Fail(i18n::Errorf("%w: nom de fichier trop long", ErrBadHeader()));
  if (!base::ValidUTF8(name)) {
    return base::Fail(i18n::Errorf("%w: nom de fichier non UTF-8", ErrBadHeader()));
  }
  // The view is given length 3 so the NUL is among the characters searched; a plain literal would
  // stop before it.
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return base::Fail(i18n::Errorf("%w: nom de fichier avec séparateur de chemin", ErrBadHeader()));
  }
  return {};
}

// Reads until buf is full or the stream ends; returns the count read.
base::Result<size_t> ReadUpTo(base::Reader& r, std::span<char> buf) {
  size_t got = 0;
  // Read may return fewer bytes than asked, so this loops. A zero count ends the stream, and the
  // short count is returned rather than an error.
  while (got < buf.size()) {
    QB_ASSIGN_OR_RETURN(size_t n, r.Read(buf.subspan(got)));
    if (n == 0) break;
    got += n;
  }
  return got;
}

// Decodes the header object the way the phone's encoder writes it: unknown keys are
// ignored, null counts as absent, a value of the wrong type fails.
base::Result<Header> DecodeHeader(const base::Json& j) {
  Header h;
  // A JSON null gives an all-default header, which Validate then rejects for its empty item_id.
  if (j.is_null()) return h;
  if (!j.is_object())
    return base::Fail(
        base::New("json: cannot unmarshal " + std::string(j.type_name()) + " into the header"));
  base::JsonFields f(j);
  QB_RETURN_IF_ERROR(f.Str("item_id", h.item_id));
  QB_RETURN_IF_ERROR(f.Str("name", h.name));
  if (f.Has("taken_at")) {
    base::Time t;
    QB_RETURN_IF_ERROR(f.Time("taken_at", t));
    h.taken_at = t;
  }
  QB_RETURN_IF_ERROR(f.Int("size", h.size));
  QB_RETURN_IF_ERROR(f.Str("sha256", h.sha256));
  QB_RETURN_IF_ERROR(f.Str("mime", h.mime));
  QB_RETURN_IF_ERROR(f.Str("album", h.album));
  QB_RETURN_IF_ERROR(f.Bool("resend", h.resend));
  return h;
}

// Hands out at most remaining_ bytes, hashing each one. The read after the last byte runs Finish,
// and err_ keeps the first failure for every later call.
class BodyReader final : public base::Reader {
 public:
  BodyReader(base::Reader& r, const Header& h) : r_(r), remaining_(h.size), want_(h.sha256) {}

  base::Result<size_t> Read(std::span<char> buf) override {
    if (err_) return base::Fail(err_);
    if (done_ || buf.empty()) return size_t{0};
    if (remaining_ > 0) {
      // The buffer is cut to what is left: a 4096-byte buffer with 10 bytes remaining reads only
      // 10, so bytes past the content are never consumed here.
      if (static_cast<int64_t>(buf.size()) > remaining_)
        buf = buf.first(static_cast<size_t>(remaining_));
      auto n = r_.Read(buf);
      if (!n) {
        err_ = n.error();
        return base::Fail(err_);
      }
      // The stream ended before size bytes arrived; the message gives how many were still owed.
      if (*n == 0) {
        err_ = i18n::Errorf("%w: %d octets manquants", ErrSizeMismatch(), remaining_);
        return base::Fail(err_);
      }
      // Only the n bytes actually read are hashed, not the whole buffer.
      h_.Update(std::string_view(buf.data(), *n));
      remaining_ -= static_cast<int64_t>(*n);
      return *n;
    }
    // This is reached only when remaining_ is 0, which includes the first read for a size of 0.
    auto end = Finish();
    if (!end) {
      err_ = end.error();
      return base::Fail(err_);
    }
    // done_ makes later reads report the end without touching r_ again.
    done_ = true;
    return size_t{0};
  }

 private:
  // After the last content byte: nothing may follow, and the hash must match.
  base::Result<void> Finish() {
    char b;
    // One extra byte is attempted; getting any byte means the stream is longer than the header
    // said.
    QB_ASSIGN_OR_RETURN(size_t n, r_.Read(std::span<char>(&b, 1)));
    if (n > 0)
      return base::Fail(i18n::Errorf("%w: données en trop après le contenu", ErrSizeMismatch()));
    if (h_.FinalHex() != want_) return base::Fail(ErrHashMismatch());
    return {};
  }

  base::Reader& r_;
  base::Sha256 h_;
  int64_t remaining_;
  std::string want_;
  bool done_ = false;
  base::Error err_;
};

}  // namespace

base::Result<void> ValidateAlbum(std::string_view album) {
  if (album.empty()) return {};
  if (album.size() >= 256) return base::Fail(i18n::Errorf("%w: album trop long", ErrBadHeader()));
  // Parts are the slashes plus one: "a/b/c" has 3, and 9 parts fail.
  size_t parts = 1;
  for (char c : album)
    parts += c == '/';
  if (parts > 8) return base::Fail(i18n::Errorf("%w: album trop profond", ErrBadHeader()));
  size_t start = 0;
  while (true) {
    size_t slash = album.find('/', start);
    std::string_view part =
        album.substr(start, slash == std::string_view::npos ? album.npos : slash - start);
    // Each part must pass the file-name rules, so "a//b", "/a", "a/" and "a/../b" all fail on an
    // empty or reserved part.
    if (!ValidateName(part)) {
      return base::Fail(i18n::Errorf("%w: album %q invalide", ErrBadHeader(), album));
    }
    if (slash == std::string_view::npos) return {};
    start = slash + 1;
  }
}

base::Result<void> Header::Validate() const {
  // Checks run in this order, and the first failure is returned.
  if (!IsValidUUID(item_id)) {
    return base::Fail(i18n::Errorf("%w: item_id %q n'est pas un UUID v4", ErrBadHeader(), item_id));
  }
  QB_RETURN_IF_ERROR(ValidateName(name));
  QB_RETURN_IF_ERROR(ValidateAlbum(album));
  // A negative size or one above 10 GiB fails.
  if (size < 0 || size > kMaxContentSize) {
    return base::Fail(i18n::Errorf("%w: taille %d hors limites", ErrBadHeader(), size));
  }
  if (!IsSHA256Hex(sha256)) {
    return base::Fail(i18n::Errorf("%w: sha256 doit faire 64 caractères hexadécimaux minuscules",
                                   ErrBadHeader()));
  }
  if (mime.size() >= 128 || !base::ValidUTF8(mime)) {
    return base::Fail(i18n::Errorf("%w: type MIME invalide", ErrBadHeader()));
  }
  return {};
}

std::string Header::JSON() const {
  base::Json j = base::Json::object();
  j["item_id"] = item_id;
  j["name"] = name;
  if (taken_at) j["taken_at"] = taken_at->FormatRFC3339Nano();
  j["size"] = size;
  j["sha256"] = sha256;
  j["mime"] = mime;
  if (!album.empty()) j["album"] = album;
  if (resend) j["resend"] = true;
  return base::DumpJSON(j);
}

base::Result<Header> ReadHeader(base::Reader& r) {
  char fixed[9];
  QB_ASSIGN_OR_RETURN(size_t got, ReadUpTo(r, fixed));
  // A stream shorter than the 9 fixed bytes counts as a missing magic, not as a bad header.
  if (got < sizeof fixed) return base::Fail(i18n::Errorf("%w: flux trop court", ErrBadMagic()));
  if (std::string_view(fixed, 4) != kMagic) return base::Fail(ErrBadMagic());
  unsigned version = static_cast<unsigned char>(fixed[4]);
  if (version != kEnvelopeVersion)
    return base::Fail(base::Errorf("%w: %d", ErrUnknownVersion(), version));
  uint32_t n = 0;
  // The four length bytes are big-endian: 00 00 01 2C give 300.
  for (int i = 5; i < 9; ++i)
    n = n << 8 | static_cast<unsigned char>(fixed[i]);
  // A zero length fails under ErrHeaderTooLarge, just as one over 65536 does.
  if (n < 1 || n > kMaxHeaderLength) {
    return base::Fail(i18n::Errorf("%w: %d octets", ErrHeaderTooLarge(), n));
  }
  std::string text(n, '\0');
  QB_ASSIGN_OR_RETURN(got, ReadUpTo(r, text));
  // Fewer bytes than the declared length means the stream ended inside the header.
  if (got < n) return base::Fail(i18n::Errorf("%w: JSON tronqué", ErrBadHeader()));
  // Invalid UTF-8 inside strings becomes U+FFFD, as the phone side's decoder does; the
  // name checks then judge the result.
  auto j = base::DecodeFirstJSON(base::ToValidUTF8(text));
  // The decoding error is wrapped together with ErrBadHeader, so either one can be matched.
  if (!j) return base::Fail(base::Errorf("%w: %w", ErrBadHeader(), j.error()));
  auto h = DecodeHeader(*j);
  if (!h) return base::Fail(base::Errorf("%w: %w", ErrBadHeader(), h.error()));
  QB_RETURN_IF_ERROR(h->Validate());
  return h;
}

std::string EncodeEnvelopeHeader(const Header& h) {
  std::string json = h.JSON();
  std::string out(kMagic);
  out.push_back(static_cast<char>(kEnvelopeVersion));
  uint32_t n = static_cast<uint32_t>(json.size());
  // The length is written most significant byte first, the order ReadHeader reads it back in.
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((n >> shift) & 0xff));
  return out + json;
}

std::unique_ptr<base::Reader> NewBodyReader(base::Reader& r, const Header& h) {
  // The reader keeps a reference to r, not a copy.
  return std::make_unique<BodyReader>(r, h);
}

}  // namespace protocol
