// The item envelope: fixed part, header rules, and the content reader's end checks.
#include "protocol/envelope.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "i18n/i18n.h"
#include "protocol/errors.h"

namespace {

using protocol::Header;

// An item_id that IsValidUUID accepts: lower case, '4' as its version digit and '8' as its variant
// digit.
const std::string kID = "3f2b8c1e-9d4a-4e7b-8a6c-0123456789ab";

// A header that passes Validate, with size and sha256 computed from content, so a body reader
// built from it accepts exactly those bytes; album, taken_at and resend are left unset.
Header Valid(std::string_view content = "photo") {
  Header h;
  h.item_id = kID;
  h.name = "IMG_0001.JPG";
  h.size = static_cast<int64_t>(content.size());
  h.sha256 = base::Sha256Hex(content);
  h.mime = "image/jpeg";
  return h;
}

// Builds the fixed part the reader expects: four magic bytes, one version byte, then the header
// length as a big-endian 32-bit number, so for n = 300 the length bytes are 00 00 01 2C.
std::string Fixed(uint8_t version, uint32_t n, std::string_view magic = "QLBK") {
  std::string s(magic);
  s.push_back(static_cast<char>(version));
  for (int shift = 24; shift >= 0; shift -= 8)
    s.push_back(static_cast<char>((n >> shift) & 0xff));
  return s;
}

// Uses a version-1 fixed part whose length is exactly json's size, so the reader takes all of json
// as the header.
std::string WithJSON(std::string_view json) {
  return Fixed(1, static_cast<uint32_t>(json.size())) + std::string(json);
}

// Reads one header from bytes held in memory, for cases that need nothing after the header.
base::Result<Header> Read(std::string bytes) {
  base::StringReader r(std::move(bytes));
  return protocol::ReadHeader(r);
}

TEST(Envelope, FixedPartFailures) {
  std::string json = Valid().JSON();
  // Each case names the sentinel that base::Is must find and the exact message; the
  // stream-too-short text comes from inputs shorter than the fixed part, and the order shows that
  // magic is checked before version, version before length, and length before the JSON.
  struct Case {
    std::string bytes;
    const base::Error& sentinel;
    std::string text;
  } cases[] = {
      {"", protocol::ErrBadMagic(), "protocol: marqueur QLBK absent: flux trop court"},
      {"QLBK\x01\0\0\0", protocol::ErrBadMagic(),
       "protocol: marqueur QLBK absent: flux trop court"},
      {Fixed(2, 10, "QLBX") + json, protocol::ErrBadMagic(), "protocol: marqueur QLBK absent"},
      {Fixed(2, 10) + json, protocol::ErrUnknownVersion(),
       "protocol: version de format inconnue: 2"},
      {Fixed(1, 0), protocol::ErrHeaderTooLarge(), "protocol: en-tête trop grand: 0 octets"},
      {Fixed(1, 65537), protocol::ErrHeaderTooLarge(),
       "protocol: en-tête trop grand: 65537 octets"},
      {Fixed(1, 100) + json.substr(0, 20), protocol::ErrBadHeader(),
       "protocol: en-tête invalide: JSON tronqué"},
  };
  for (const auto& c : cases) {
    auto h = Read(c.bytes);
    ASSERT_FALSE(h.has_value()) << c.text;
    EXPECT_TRUE(base::Is(h.error(), c.sentinel)) << h.error().text();
    EXPECT_EQ(h.error().text(), c.text);
  }
  // Here the length matches the bytes given but the JSON inside stops early, so the failure
  // carries both ErrBadHeader and the JSON syntax sentinel.
  auto h = Read(WithJSON("{\"item_id\": 5"));
  ASSERT_FALSE(h.has_value());
  EXPECT_TRUE(base::Is(h.error(), protocol::ErrBadHeader()));
  EXPECT_TRUE(base::Is(h.error(), base::ErrJSONSyntax())) << "the decoder's error is kept";
}

TEST(Envelope, HeaderBytesAndStreamPosition) {
  Header want = Valid();
  want.album = "2024/Vacances";
  want.resend = true;
  want.taken_at = *base::Time::ParseRFC3339("2024-07-14T10:30:00+02:00");
  // The first JSON value counts; what follows it inside the length is ignored, and so
  // are keys the format does not define.
  std::string json = want.JSON();
  // Puts an unknown key right after the opening brace, ahead of the defined keys.
  json.insert(1, "\"extra\":{\"a\":[1,2]},");
  json += "   trailing bytes";
  // Pads with spaces to a length of exactly 65536, the largest the reader accepts (65537 fails
  // above), so a header of full length must be read whole.
  std::string padded = json + std::string(65536 - json.size(), ' ');
  for (const std::string& j : {json, padded}) {
    // Content follows the header so the loop can check that the reader stops exactly at the
    // header's end.
    base::StringReader r(WithJSON(j) + "photo");
    auto h = protocol::ReadHeader(r);
    ASSERT_TRUE(h.has_value()) << h.error().text();
    EXPECT_EQ(h->item_id, want.item_id);
    EXPECT_EQ(h->album, want.album);
    EXPECT_TRUE(h->resend);
    ASSERT_TRUE(h->taken_at.has_value());
    EXPECT_EQ(h->taken_at->Unix(), want.taken_at->Unix());
    // 7200 seconds is the +02:00 offset, which is kept along with the instant.
    EXPECT_EQ(h->taken_at->Offset(), 7200);
    char rest[16];
    // Only the five content bytes remain, so nothing of the header or its padding was left unread.
    EXPECT_EQ(*r.Read(rest), 5u);
    EXPECT_EQ(std::string_view(rest, 5), "photo");
  }
}

TEST(Envelope, JSONLeavesOutAbsentFields) {
  Header h = Valid();
  // Only fields that are set appear, in this order; album, taken_at and resend are absent because
  // Valid leaves them unset.
  EXPECT_EQ(h.JSON(), "{\"item_id\":\"" + kID +
                          "\",\"name\":\"IMG_0001.JPG\",\"size\":5,\"sha256\":\"" +
                          base::Sha256Hex("photo") + "\",\"mime\":\"image/jpeg\"}");
  // The encoded envelope reads back through ReadHeader, and an absent taken_at stays absent.
  auto back = Read(protocol::EncodeEnvelopeHeader(h));
  ASSERT_TRUE(back.has_value());
  EXPECT_FALSE(back->taken_at.has_value());
  // An explicit null date also reads as absent; this JSON also omits mime, which the reader does
  // not demand.
  auto null_date = Read(WithJSON("{\"item_id\":\"" + kID +
                                 "\",\"name\":\"a\",\"taken_at\":null,\"size\":0,\"sha256\":\"" +
                                 base::Sha256Hex("") + "\"}"));
  ASSERT_TRUE(null_date.has_value()) << null_date.error().text();
  EXPECT_FALSE(null_date->taken_at.has_value());
}

TEST(Envelope, HeaderRules) {
  // Each edit changes one field of a valid header; a non-empty error means Validate must fail with
  // ErrBadHeader and exactly that message.
  struct Case {
    std::string what;
    void (*edit)(Header&);
    std::string error;  // empty: valid
  } cases[] = {
      {"item id", [](Header& h) { h.item_id = "x"; },
       "protocol: en-tête invalide: item_id \"x\" n'est pas un UUID v4"},
      {"empty name", [](Header& h) { h.name = ""; },
       "protocol: en-tête invalide: nom de fichier vide ou réservé"},
      {"dot dot", [](Header& h) { h.name = ".."; },
       "protocol: en-tête invalide: nom de fichier vide ou réservé"},
      {"255 bytes", [](Header& h) { h.name = std::string(255, 'n'); }, ""},
      {"256 bytes", [](Header& h) { h.name = std::string(256, 'n'); },
       "protocol: en-tête invalide: nom de fichier trop long"},
      {"not UTF-8", [](Header& h) { h.name = "caf\xe9.jpg"; },
       "protocol: en-tête invalide: nom de fichier non UTF-8"},
      {"slash", [](Header& h) { h.name = "a/b.jpg"; },
       "protocol: en-tête invalide: nom de fichier avec séparateur de chemin"},
      {"backslash", [](Header& h) { h.name = "a\\b.jpg"; },
       "protocol: en-tête invalide: nom de fichier avec séparateur de chemin"},
      {"NUL", [](Header& h) { h.name = std::string("a\0b", 3); },
       "protocol: en-tête invalide: nom de fichier avec séparateur de chemin"},
      {"colon passes", [](Header& h) { h.name = "CON:1.jpg"; }, ""},
      {"album two parts", [](Header& h) { h.album = "2024/Été"; }, ""},
      {"album eight parts", [](Header& h) { h.album = "a/b/c/d/e/f/g/h"; }, ""},
      {"album nine parts", [](Header& h) { h.album = "a/b/c/d/e/f/g/h/i"; },
       "protocol: en-tête invalide: album trop profond"},
      {"album doubled slash", [](Header& h) { h.album = "a//b"; },
       "protocol: en-tête invalide: album \"a//b\" invalide"},
      {"album leading slash", [](Header& h) { h.album = "/a"; },
       "protocol: en-tête invalide: album \"/a\" invalide"},
      {"album dot dot", [](Header& h) { h.album = "a/.."; },
       "protocol: en-tête invalide: album \"a/..\" invalide"},
      {"album 256 bytes", [](Header& h) { h.album = std::string(256, 'a'); },
       "protocol: en-tête invalide: album trop long"},
      {"size -1", [](Header& h) { h.size = -1; },
       "protocol: en-tête invalide: taille -1 hors limites"},
      {"size 10 GiB", [](Header& h) { h.size = 10737418240; }, ""},
      {"size above", [](Header& h) { h.size = 10737418241; },
       "protocol: en-tête invalide: taille 10737418241 hors limites"},
      {"sha upper", [](Header& h) { h.sha256 = base::AsciiUpper(h.sha256); },
       "protocol: en-tête invalide: sha256 doit faire 64 caractères hexadécimaux minuscules"},
      {"sha short", [](Header& h) { h.sha256.pop_back(); },
       "protocol: en-tête invalide: sha256 doit faire 64 caractères hexadécimaux minuscules"},
      {"mime empty", [](Header& h) { h.mime = ""; }, ""},
      {"mime 127", [](Header& h) { h.mime = std::string(127, 'm'); }, ""},
      {"mime 128", [](Header& h) { h.mime = std::string(128, 'm'); },
       "protocol: en-tête invalide: type MIME invalide"},
      {"mime not UTF-8", [](Header& h) { h.mime = "image/\xff"; },
       "protocol: en-tête invalide: type MIME invalide"},
  };
  for (const auto& c : cases) {
    Header h = Valid();
    c.edit(h);
    auto v = h.Validate();
    if (c.error.empty()) {
      EXPECT_TRUE(v.has_value()) << c.what << ": " << v.error().text();
      continue;
    }
    ASSERT_FALSE(v.has_value()) << c.what;
    EXPECT_TRUE(base::Is(v.error(), protocol::ErrBadHeader())) << c.what;
    EXPECT_EQ(v.error().text(), c.error) << c.what;
  }
}

TEST(Envelope, DecodingFaultsAreBadHeaders) {
  // Each value has a field of the wrong shape or type (an array instead of an object, a fractional
  // or quoted size, a numeric id, an unparsable date, a quoted boolean), and each must fail as
  // ErrBadHeader.
  const std::string cases[] = {
      "[1,2]",
      "{\"item_id\":\"" + kID + "\",\"size\":1.5}",
      "{\"item_id\":\"" + kID + "\",\"size\":\"5\"}",
      "{\"item_id\":7}",
      "{\"taken_at\":\"yesterday\"}",
      "{\"resend\":\"yes\"}",
  };
  for (const auto& json : cases) {
    auto h = Read(WithJSON(json));
    ASSERT_FALSE(h.has_value()) << json;
    EXPECT_TRUE(base::Is(h.error(), protocol::ErrBadHeader())) << json;
  }
  // A stray byte that is not UTF-8 inside a name reads as U+FFFD, like the phone's own
  // decoder does, rather than losing the photo.
  Header v = Valid();
  // JSON writes this name with U+FFFD in place of the stray byte, so the next line swaps the raw
  // 0xE9 back in to build the bytes a phone could send.
  v.name = "caf\xe9.jpg";
  std::string json = v.JSON();
  std::string raw = base::ReplaceAll(json, "caf\xef\xbf\xbd.jpg", "caf\xe9.jpg");
  auto h = Read(WithJSON(raw));
  ASSERT_TRUE(h.has_value()) << h.error().text();
  // The name comes back holding U+FFFD's three bytes, not the original 0xE9.
  EXPECT_EQ(h->name, "caf\xef\xbf\xbd.jpg");
}

// Drains a body reader in bufsize-byte reads, three by default so the five-byte content spans
// several calls and the end checks run on a later one; returns the bytes delivered and the first
// error, or an empty error at a clean end.
std::pair<std::string, base::Error> ReadBody(std::string_view content_and_more, const Header& h,
                                             size_t bufsize = 3) {
  base::StringReader r{std::string(content_and_more)};
  auto body = protocol::NewBodyReader(r, h);
  std::string out;
  std::string buf(bufsize, '\0');
  while (true) {
    auto n = body->Read(buf);
    if (!n) {
      // After a failure, reading again must give the same error, not a zero-length end.
      auto again = body->Read(buf);
      EXPECT_FALSE(again.has_value());
      if (!again) {
        EXPECT_EQ(again.error(), n.error()) << "a later read repeats the error";
      }
      return {out, n.error()};
    }
    // A read of zero bytes is the clean end of the content.
    if (*n == 0) return {out, nullptr};
    out.append(buf, 0, *n);
  }
}

TEST(Envelope, BodyReaderChecksAtTheEnd) {
  Header h = Valid("photo");
  {
    auto [out, err] = ReadBody("photo", h);
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(out, "photo");
  }
  {
    // One byte short: the bytes that did arrive are still delivered before the size error.
    auto [out, err] = ReadBody("phot", h);
    EXPECT_EQ(out, "phot");
    EXPECT_TRUE(base::Is(err, protocol::ErrSizeMismatch()));
    EXPECT_EQ(err.text(),
              "protocol: taille du contenu différente de l'en-tête: 1 octets manquants");
  }
  {
    // The sixth byte is only found when the reader looks past the content, and it is reported as
    // extra data rather than as a count.
    auto [out, err] = ReadBody("photo!", h);
    EXPECT_EQ(out, "photo") << "never more than the header's size";
    EXPECT_EQ(
        err.text(),
        "protocol: taille du contenu différente de l'en-tête: données en trop après le contenu");
  }
  {
    // Right size but one byte differs, so only the SHA-256 check at the end catches it, and the
    // error equals the sentinel itself rather than a wrapped copy.
    auto [out, err] = ReadBody("phota", h);
    EXPECT_EQ(out, "phota");
    EXPECT_EQ(err, protocol::ErrHashMismatch());
  }
  {
    // Zero-byte content with the hash of the empty string ends cleanly on the first read.
    Header empty = Valid("");
    auto [out, err] = ReadBody("", empty);
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(out, "");
  }
}

// Failures of the underlying stream (a damaged encrypted chunk) come out unchanged.
TEST(Envelope, StreamFailuresPassThrough) {
  // Failing returns boom where the wrapped stream would report its end, standing for an underlying
  // stream that breaks partway.
  static const base::Error boom = base::New("chunk failed");
  struct Failing final : base::Reader {
    explicit Failing(std::string d) : s(std::move(d)) {}
    base::Result<size_t> Read(std::span<char> buf) override {
      auto n = s.Read(buf);
      if (*n == 0) return base::Fail(boom);
      return n;
    }
    base::StringReader s;
  };
  Header h = Valid("photo");
  {
    // The stream fails 20 bytes in, inside the header; ReadHeader must return boom itself, not a
    // stream-too-short error.
    Failing r(protocol::EncodeEnvelopeHeader(h).substr(0, 20));
    auto got = protocol::ReadHeader(r);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), boom);
  }
  // Two content bytes then failure: the body reader hands over the two bytes first, and then boom
  // instead of a size mismatch.
  Failing r(protocol::EncodeEnvelopeHeader(h) + "ph");
  ASSERT_TRUE(protocol::ReadHeader(r).has_value());
  auto body = protocol::NewBodyReader(r, h);
  char buf[16];
  EXPECT_EQ(*body->Read(buf), 2u);
  auto n = body->Read(buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error(), boom);
}

TEST(Envelope, MessagesAreTranslated) {
  // An empty stream gives the stream-too-short error, and Localize renders its French text in
  // English.
  auto err = Read("");
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(i18n::Localize("en", err.error()), "protocol: QLBK marker missing: stream too short");
}

}  // namespace
