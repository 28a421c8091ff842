// Checks and JSON text of the pairing payload.
#include "protocol/pairing.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <algorithm>

#include "age/age.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "i18n/i18n.h"
#include "protocol/errors.h"
#include "protocol/ids.h"

namespace protocol {

namespace {

// Wraps ErrBadPairing with %w, so base::Is finds the sentinel and the text reads "protocol: QR
// d'appairage invalide: " followed by the detail.
base::Error Bad(std::string_view detail) {
  return base::Errorf("%w: %s", ErrBadPairing(), std::string(detail));
}

base::Result<void> ValidateAgentName(std::string_view name) {
  // Checked before decoding runes, so the loop below only sees valid UTF-8, and the limit of 64
  // counts characters, not bytes: 64 'é' take 128 bytes and still pass.
  if (name.empty() || !base::ValidUTF8(name) || base::RuneCount(name) > 64) {
    return base::Fail(i18n::New("nom vide, trop long ou non UTF-8"));
  }
  for (size_t i = 0; i < name.size();) {
    auto r = base::DecodeRune(name.substr(i));
    // Refuses C0 controls, DEL and the C1 range, so a tab (0x09) and U+0085 are both caught.
    if (r.rune <= 0x1f || (r.rune >= 0x7f && r.rune <= 0x9f)) {
      return base::Fail(i18n::New("nom avec caractère de contrôle"));
    }
    i += r.size;
  }
  return {};
}

// The usual "host:port" split, with an IPv6 host in brackets; its errors keep the usual
// English wording of address parsers.
base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  auto fail = [&](std::string_view why) {
    return base::Fail(base::New("address " + std::string(hp) + ": " + std::string(why)));
  };
  // The port is whatever follows the last colon, so an unbracketed IPv6 host such as "fe80::1:80"
  // keeps colons in its host part and fails below.
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  size_t j = 0, k = 0;
  // hp cannot be empty here, since a colon was found, so hp[0] exists.
  if (hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hp.size()) return fail("missing port in address");
    // The ']' must be followed right away by the last colon: "[fe80::1]:47820" gives end = 8 and i
    // = 9, host "fe80::1" and port "47820", while "[a]:1:2" fails with too many colons.
    if (end + 1 != i) {
      if (hp[end + 1] == ':') return fail("too many colons in address");
      return fail("missing port in address");
    }
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  // j and k skip past the brackets already consumed, so any other '[' or ']' in the text is
  // refused.
  if (hp.substr(j).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (hp.substr(k).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  return std::pair{std::string(host), std::string(hp.substr(i + 1))};
}

bool IsIPLiteral(const std::string& host) {
  unsigned char buf[16];
  // Accepts IPv4 or IPv6 text; a zone such as "%eth0" does not parse, so such an address is
  // refused.
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

base::Result<void> ValidateAddr(std::string_view addr) {
  QB_ASSIGN_OR_RETURN(auto hp, SplitHostPort(addr));
  const auto& [host, port] = hp;
  if (!IsIPLiteral(host)) return base::Fail(i18n::Errorf("%q n'est pas une adresse IP", host));
  // At most five digits keeps stoi from overflowing or throwing; the range check then refuses 0
  // and anything above 65535, while leading zeros pass ("00080" is port 80).
  bool digits = !port.empty() && port.size() <= 5 &&
                std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || std::stoi(port) < 1 || std::stoi(port) > 65535) {
    return base::Fail(i18n::Errorf("port %q invalide", port));
  }
  return {};
}

// <, > and & and the two Unicode line separators escaped, so the text can be embedded in
// a page or a script as it is (they only ever occur inside strings).
std::string EscapeLikeGo(const std::string& json) {
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (c == '<')
      out += "\\u003c";
    else if (c == '>')
      out += "\\u003e";
    else if (c == '&')
      out += "\\u0026";
    else if (c == '\xe2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
             (json[i + 2] == '\xa8' || json[i + 2] == '\xa9')) {
      out += json[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

base::Result<void> Pairing::Validate() const {
  // Checks run in this order and the first failure is returned, so a payload with several faults
  // reports only the earliest.
  if (v != 1) return base::Fail(Bad(base::Sprintf("version %d inconnue", v)));
  if (!IsValidUUID(agent_id)) return base::Fail(Bad("agent_id invalide"));
  // The name's reason is re-wrapped under ErrBadPairing, keeping only its text.
  if (auto r = ValidateAgentName(name); !r) return base::Fail(Bad(r.error().text()));
  if (addrs.empty() || addrs.size() > kMaxPairingAddrs) {
    return base::Fail(Bad(base::Sprintf("il faut entre 1 et %d adresses", kMaxPairingAddrs)));
  }
  for (const auto& a : addrs) {
    if (auto r = ValidateAddr(a); !r) {
      // The address's own reason follows the quoted address, in French or in the parser's English
      // wording.
      return base::Fail(Bad(base::Sprintf("adresse %q : %v", a, r.error())));
    }
  }
  if (!IsSHA256Hex(spki_sha256)) return base::Fail(Bad("spki_sha256 invalide"));
  if (agent_pubkeys.empty() || agent_pubkeys.size() > kMaxPairingKeys) {
    return base::Fail(Bad(base::Sprintf("il faut entre 1 et %d clés publiques", kMaxPairingKeys)));
  }
  for (const auto& k : agent_pubkeys) {
    // Each key must parse as an age X25519 recipient.
    if (!age::X25519Recipient::Parse(k)) {
      return base::Fail(Bad(base::Sprintf("clé publique %q invalide", k)));
    }
  }
  if (!IsValidPairCode(pair_code)) return base::Fail(Bad("pair_code invalide"));
  return {};
}

base::Result<std::string> Pairing::Encode() const {
  // Encode never serialises a payload Validate refuses, and returns the same error.
  QB_RETURN_IF_ERROR(Validate());
  base::Json j = base::Json::object();
  // The output keeps this insertion order, which the compact-JSON test compares byte for byte.
  j["v"] = v;
  j["agent_id"] = agent_id;
  j["name"] = name;
  j["addrs"] = addrs;
  j["spki_sha256"] = spki_sha256;
  j["agent_pubkeys"] = agent_pubkeys;
  j["pair_code"] = pair_code;
  // The length limit is checked after escaping, because escapes can make the text longer than the
  // plain JSON.
  std::string text = EscapeLikeGo(base::DumpJSON(j));
  if (text.size() > kMaxPairingText) {
    return base::Fail(i18n::Errorf("%w: contenu trop long pour un QR code", ErrBadPairing()));
  }
  return text;
}

}  // namespace protocol
