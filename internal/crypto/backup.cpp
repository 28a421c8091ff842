// The key backup file: export to and import from an armored passphrase age file.
#include "crypto/backup.h"

#include "age/age.h"
#include "age/armor.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/json.h"
#include "base/time.h"
#include "base/unicode.h"
#include "crypto/detail/pkey.h"
#include "crypto/errors.h"
#include "i18n/i18n.h"
#include "protocol/ids.h"

namespace crypto {

namespace {

// Only JSON's four white-space bytes count; a form feed or a non-breaking space is not skipped
// here, so CompactJSON keeps it and ObjectMembers stops on it.
bool IsJSONSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Returns the first index at or after pos that is not JSON white space, or s.size() when only
// white space is left.
size_t SkipSpace(std::string_view s, size_t pos) {
  while (pos < s.size() && IsJSONSpace(s[pos]))
    ++pos;
  return pos;
}

// Valid JSON text without the white space between its tokens; the tokens themselves
// (numbers, escapes) are kept byte for byte.
base::Result<std::string> CompactJSON(std::string_view text) {
  // Parsing first means the scan below only ever sees well-formed text, where strings are closed
  // and escapes complete. In valid JSON, two adjacent numbers or literals always have punctuation
  // between them, so dropping white space never joins two tokens. For example, `{ "a" : [ 1 , "b
  // c" ] }` becomes `{"a":[1,"b c"]}`.
  QB_RETURN_IF_ERROR(base::ParseJSON(text));
  std::string out;
  bool in_str = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_str) {
      out += c;
      // The escaped byte is copied without being looked at, so `\"` does not end the string and in
      // `"\\"` the second backslash does not escape the closing quote.
      if (c == '\\' && i + 1 < text.size()) {
        out += text[++i];
      } else if (c == '"') {
        in_str = false;
      }
    } else if (c == '"') {
      in_str = true;
      out += c;
    } else if (!IsJSONSpace(c)) {
      out += c;
    }
  }
  return out;
}

// raw points into the text given to ObjectMembers, so it is valid only while that text lives.
// DecodeRecord copies what it keeps before ImportKeysExtra wipes the text.
struct Member {
  std::string key;
  std::string_view raw;  // the value's exact text
};

// The members of the JSON object at the start of text, each value as its exact text.
base::Result<std::vector<Member>> ObjectMembers(std::string_view text) {
  // end receives where the first value stops; the scan below is confined to text.substr(0, end),
  // so nothing after the object is read.
  size_t end = 0;
  QB_ASSIGN_OR_RETURN(base::Json whole, base::DecodeFirstJSON(text, &end));
  if (!whole.is_object()) {
    return base::Fail(base::Errorf("json: cannot unmarshal %s into the backup record",
                                   std::string(whole.type_name())));
  }
  std::vector<Member> out;
  std::string_view s = text.substr(0, end);
  // The value decoded as an object, so its first byte after white space is "{"; the + 1 steps past
  // it.
  size_t pos = SkipSpace(s, 0) + 1;  // after "{"
  auto syntax = [] { return base::Fail(base::New("json: malformed object")); };
  pos = SkipSpace(s, pos);
  // An empty object gives no members.
  if (pos < s.size() && s[pos] == '}') return out;
  while (pos < s.size()) {
    size_t used = 0;
    // Decoding the key as a JSON value resolves its escapes; used is how many bytes of text it
    // took.
    QB_ASSIGN_OR_RETURN(base::Json key, base::DecodeFirstJSON(s.substr(pos), &used));
    if (!key.is_string()) return syntax();
    pos = SkipSpace(s, pos + used);
    if (pos >= s.size() || s[pos] != ':') return syntax();
    pos = SkipSpace(s, pos + 1);
    // The value is decoded only to learn its length. Its text is kept as written, so `{ "a" : 1 }`
    // keeps its inner spaces. A repeated key gives one member per occurrence, in file order.
    QB_RETURN_IF_ERROR(base::DecodeFirstJSON(s.substr(pos), &used));
    out.push_back({key.get<std::string>(), s.substr(pos, used)});
    pos = SkipSpace(s, pos + used);
    if (pos >= s.size()) return syntax();
    if (s[pos] == '}') return out;
    if (s[pos] != ',') return syntax();
    pos = SkipSpace(s, pos + 1);
  }
  // Reached when the text runs out after a member without a closing "}".
  return syntax();
}

// The destructor wipes the two secret fields on every way out of ImportKeysExtra, failures
// included; agent_id and extra are not wiped.
struct Record {
  int64_t v = 0;
  std::string agent_id;
  std::string age_identity;
  std::string tls_key_pkcs8;  // DER
  std::string extra;          // raw JSON text, empty when absent
  ~Record() {
    detail::Wipe(age_identity);
    detail::Wipe(tls_key_pkcs8);
  }
};

// A JSON null gives an empty string, so a null field reads as if absent. Any other non-string
// fails with a message naming the key and the value's type.
base::Result<std::string> StringValue(const std::string& key, std::string_view raw) {
  QB_ASSIGN_OR_RETURN(base::Json j, base::ParseJSON(raw));
  if (j.is_null()) return std::string();
  if (!j.is_string()) {
    return base::Fail(base::Errorf("json: cannot unmarshal %s into field %s of type string",
                                   std::string(j.type_name()), key));
  }
  return j.get<std::string>();
}

// Decodes the record as the format defines it: each known key once (the last wins),
// null leaving a field empty, and no key the record does not have.
base::Result<void> DecodeRecord(std::string_view text, Record& rec) {
  // Members come in file order, so a repeated known key is assigned again and the last one wins.
  QB_ASSIGN_OR_RETURN(auto members, ObjectMembers(text));
  for (const Member& m : members) {
    if (m.key == "v") {
      QB_ASSIGN_OR_RETURN(base::Json j, base::ParseJSON(m.raw));
      // A null version becomes 0, which ImportKeysExtra then rejects as "version 0 inconnue".
      if (j.is_null()) {
        rec.v = 0;
      } else if (j.is_number_integer() &&
                 !(j.is_number_unsigned() && j.get<uint64_t>() > INT64_MAX)) {
        // Only integers that fit int64 get here; an unsigned value above INT64_MAX is refused
        // instead of converted. A value such as 1.5 or "1" falls to the error below.
        rec.v = j.get<int64_t>();
      } else {
        return base::Fail(base::New("json: cannot unmarshal " + std::string(m.raw) +
                                    " into field v of type int"));
      }
    } else if (m.key == "agent_id") {
      QB_ASSIGN_OR_RETURN(rec.agent_id, StringValue(m.key, m.raw));
    } else if (m.key == "age_identity") {
      QB_ASSIGN_OR_RETURN(rec.age_identity, StringValue(m.key, m.raw));
    } else if (m.key == "tls_key_pkcs8") {
      QB_ASSIGN_OR_RETURN(std::string b64, StringValue(m.key, m.raw));
      auto der = base::Base64Decode(b64);
      // The base64 text is another copy of the secret key, so it is wiped whether or not it
      // decoded.
      detail::Wipe(b64);
      // The message does not echo the offending text.
      if (!der) return base::Fail(base::New("json: tls_key_pkcs8 is not base64"));
      rec.tls_key_pkcs8 = std::move(*der);
    } else if (m.key == "created_at") {
      // Kept for people reading the file; the import does not depend on it.
      QB_RETURN_IF_ERROR(StringValue(m.key, m.raw));
    } else if (m.key == "extra") {
      // Any JSON value is accepted and kept as its exact text, including null, which comes back as
      // "null".
      rec.extra = m.raw;
    } else {
      // Any other key fails the whole import, e.g. `json: unknown field "profiles"`.
      return base::Fail(base::Errorf("json: unknown field %q", m.key));
    }
  }
  return {};
}

}  // namespace

base::Result<void> ExportKeysExtra(base::Writer& dst, const AgentKeys& keys,
                                   std::string_view passphrase, std::string_view extra) {
  // Counts characters, not bytes: twelve "é" are 24 bytes and pass. This check, the TLS encoding
  // and the compaction of extra all come before dst is touched, so each failure writes nothing.
  if (base::RuneCount(passphrase) < kMinPassphraseChars) return base::Fail(ErrPassphraseTooShort());
  auto der = keys.TLSKeyPKCS8();
  if (!der) return base::Fail(i18n::Errorf("crypto: encodage de la clé TLS : %w", der.error()));
  std::string compact;
  // An empty extra leaves the key out, but "{ }" compacts to "{}" and is still stored.
  if (!extra.empty()) {
    QB_ASSIGN_OR_RETURN(compact, CompactJSON(extra));
  }

  // Every value but the identifier is ASCII without quotes or backslashes.
  std::string text = "{\"v\":1,\"agent_id\":" + base::DumpJSON(base::Json(keys.AgentID())) +
                     ",\"age_identity\":\"" + keys.AgeIdentityText() + "\",\"tls_key_pkcs8\":\"" +
                     base::Base64Encode(*der) + "\",\"created_at\":\"" +
                     base::Time::Now().UTC().FormatRFC3339Nano() + "\"";
  // The DER is no longer needed once it is base64 text inside text; text itself is wiped after
  // encryption.
  detail::Wipe(*der);
  if (!compact.empty()) text += ",\"extra\":" + compact;
  text += "}";

  // Encryption is a lambda so that every exit from it, error or not, passes through the wipe of
  // text below. The age writer is closed before the armor so that the armor encodes the whole
  // ciphertext.
  auto encrypt = [&]() -> base::Result<void> {
    QB_ASSIGN_OR_RETURN(age::ScryptRecipient rcpt, age::ScryptRecipient::New(passphrase));
    // Export always uses factor 18; import accepts up to kMaxBackupWorkFactor (20).
    QB_RETURN_IF_ERROR(rcpt.SetWorkFactor(kBackupWorkFactor));
    age::ArmorWriter armor(dst);
    const age::Recipient* rs[] = {&rcpt};
    QB_ASSIGN_OR_RETURN(auto w, age::Encrypt(armor, rs));
    QB_RETURN_IF_ERROR(w->Write(text));
    QB_RETURN_IF_ERROR(w->Close());
    return armor.Close();
  };
  auto result = encrypt();
  detail::Wipe(text);
  return result;
}

base::Result<ImportedKeys> ImportKeysExtra(base::Reader& src, std::string_view passphrase) {
  // An empty passphrase fails here, and that error is returned as is, not wrapped in ErrBadBackup.
  QB_ASSIGN_OR_RETURN(age::ScryptIdentity id, age::ScryptIdentity::New(passphrase));
  // A file that asks for a larger factor is refused before any key derivation, with "work factor
  // N" in the wrapped error.
  id.SetMaxWorkFactor(kMaxBackupWorkFactor);
  // The 64 KiB cap applies to the armored bytes read from src, not to the decrypted record.
  base::LimitReader limited(src, kMaxBackupFile);
  age::ArmorReader armor(limited);
  const age::Identity* ids[] = {&id};
  auto plain = age::Decrypt(armor, ids);
  if (!plain) {
    // Any file that this passphrase identity cannot open reads as a wrong passphrase, including
    // one encrypted to an X25519 recipient.
    if (base::Is(plain.error(), age::ErrNoIdentityMatch())) return base::Fail(ErrWrongPassphrase());
    return base::Fail(base::Errorf("%w: %w", ErrBadBackup(), plain.error()));
  }
  // The input is capped, so the plaintext is too.
  auto text = base::ReadAll(**plain, kMaxBackupFile, base::New("backup content too large"));
  if (!text) return base::Fail(base::Errorf("%w: %w", ErrBadBackup(), text.error()));
  Record rec;
  auto decoded = DecodeRecord(*text, rec);
  // The plaintext is wiped as soon as it is decoded; rec already holds copies of what it needs,
  // and extra was copied out of raw.
  detail::Wipe(*text);
  if (!decoded) return base::Fail(base::Errorf("%w: %w", ErrBadBackup(), decoded.error()));

  // Checks run in this order and only the first failure is reported: version, agent_id, age
  // identity, then TLS key.
  if (rec.v != 1) return base::Fail(i18n::Errorf("%w: version %d inconnue", ErrBadBackup(), rec.v));
  if (!protocol::IsValidUUID(rec.agent_id)) {
    return base::Fail(i18n::Errorf("%w: agent_id invalide", ErrBadBackup()));
  }
  if (!age::X25519Identity::Parse(rec.age_identity)) {
    return base::Fail(i18n::Errorf("%w: clé age illisible", ErrBadBackup()));
  }
  switch (detail::ParsePKCS8(rec.tls_key_pkcs8).check) {
    case detail::KeyCheck::kOK:
      break;
    case detail::KeyCheck::kUnreadable:
      return base::Fail(i18n::Errorf("%w: clé TLS illisible", ErrBadBackup()));
    case detail::KeyCheck::kNotECDSA:
      return base::Fail(i18n::Errorf("%w: la clé TLS n'est pas ECDSA", ErrBadBackup()));
    case detail::KeyCheck::kNotP256:
      // Certificates and pins are made for P-256 only.
      return base::Fail(
          i18n::Errorf("%w: la clé TLS n'est pas sur la courbe P-256", ErrBadBackup()));
  }
  // An error from FromParts is returned unwrapped, not as ErrBadBackup.
  QB_ASSIGN_OR_RETURN(auto keys,
                      AgentKeys::FromParts(rec.agent_id, rec.age_identity, rec.tls_key_pkcs8));
  // extra is moved out; rec's destructor still wipes the two secret fields.
  return ImportedKeys{std::move(keys), std::move(rec.extra)};
}

}  // namespace crypto
