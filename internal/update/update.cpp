// Self-update client: signed manifest, checked download, swap with a way back.
#include "update/update.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <memory>

#ifdef _WIN32
#include "base/win.h"
#endif
#include "base/encoding.h"
#include "base/file.h"
#include "base/format.h"
#include "base/io.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/sys.h"
#include "i18n/i18n.h"
#include "version/version.h"

namespace update {

// Each error is built once, on its first call, and the same object is returned afterwards. Get and
// Apply wrap these errors with %w.
const base::Error& ErrDisabled() {
  static const base::Error e = i18n::New("mise à jour automatique désactivée dans ce build");
  return e;
}
const base::Error& ErrBadSignature() {
  static const base::Error e = i18n::New("manifeste de mise à jour mal signé");
  return e;
}
const base::Error& ErrNoFile() {
  static const base::Error e = i18n::New("pas de binaire pour cette plateforme dans le manifeste");
  return e;
}
const base::Error& ErrMismatch() {
  static const base::Error e = i18n::New("binaire téléchargé différent du manifeste");
  return e;
}
const base::Error& ErrTooBig() {
  static const base::Error e = i18n::New("trop gros");
  return e;
}

namespace {

// Mode used for the downloaded binary when the target does not exist yet.
constexpr mode_t kDefaultMode = 0755;

// A GET of one server file, answered 200.
base::Result<std::unique_ptr<httpclient::Response>> Open(const Client& c, const base::Context& ctx,
                                                         std::string_view name) {
  // Default strips trailing slashes from BaseURL, so this join puts exactly one slash before the
  // file name.
  QB_ASSIGN_OR_RETURN(auto resp, c.HTTP.Get(ctx, c.BaseURL + "/" + std::string(name)));
  // Any status other than 200 fails with the file name and the status code.
  if (resp->status() != 200)
    return base::Fail(i18n::Errorf("%s : HTTP %d", std::string(name), resp->status()));
  return resp;
}

// A whole server file of at most `max` bytes.
base::Result<std::string> Get(const Client& c, const base::Context& ctx, std::string_view name,
                              int64_t max) {
  QB_ASSIGN_OR_RETURN(auto resp, Open(c, ctx, name));
  // Reads one byte past max. With max 64, up to 65 bytes are read, and a 65-byte body proves the
  // file is oversized without reading all of it.
  QB_ASSIGN_OR_RETURN(std::string body,
                      httpclient::ReadAtMost(*resp, static_cast<size_t>(max) + 1));
  if (static_cast<int64_t>(body.size()) > max)
    return base::Fail(base::Errorf("%s : %w", std::string(name), ErrTooBig()));
  return body;
}

bool VerifySignature(const std::array<unsigned char, 32>& key, std::string_view msg,
                     std::string_view sig) {
  // A signature of any other length is rejected before OpenSSL is involved.
  if (sig.size() != kSignatureSize) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // If either object cannot be allocated, the signature counts as invalid.
  if (!pkey || !md) return false;
  // Ed25519 signs the message itself: no digest, no context.
  if (EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Only a return of exactly 1 means valid; 0 and negative error codes both reject.
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
}

base::Result<Manifest> DecodeManifest(std::string_view text) {
  QB_ASSIGN_OR_RETURN(base::Json j, base::ParseJSON(text));
  base::JsonFields f(j);
  if (!f.ok()) return base::Fail(base::New("json: the manifest is not an object"));
  Manifest m;
  QB_RETURN_IF_ERROR(f.Int("serial", m.Serial));
  QB_RETURN_IF_ERROR(f.Str("version", m.Version));
  // When "files" is absent, m.Files stays empty, so Latest reports ErrNoFile for any newer serial.
  // A null entry still records its key with a default-constructed File.
  if (const base::Json* files = f.Get("files")) {
    if (!files->is_object()) return base::Fail(base::New("json: \"files\" is not an object"));
    for (const auto& [key, entry] : files->items()) {
      File file;
      if (!entry.is_null()) {
        base::JsonFields ef(entry);
        if (!ef.ok()) return base::Fail(base::Errorf("json: file %q is not an object", key));
        QB_RETURN_IF_ERROR(ef.Str("sha256", file.SHA256));
        QB_RETURN_IF_ERROR(ef.Int("size", file.Size));
      }
      m.Files[key] = std::move(file);
    }
  }
  return m;
}

// Writes to a file while hashing and counting what went through.
class HashingFileWriter final : public base::Writer {
 public:
  // Does not own fd; Download closes it.
  HashingFileWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  base::Result<void> Write(std::string_view data) override {
    // Data is hashed and counted only after it has been fully written, so count and hex describe
    // what is on disk.
    QB_RETURN_IF_ERROR(base::WriteAll(fd_, data, path_));
    sha_.Update(data);
    n_ += static_cast<int64_t>(data.size());
    return {};
  }
  int64_t count() const { return n_; }
  std::string hex() { return sha_.FinalHex(); }

 private:
  int fd_;
  std::string path_;
  base::Sha256 sha_;
  int64_t n_ = 0;
};

// Streams the body into `path` (created with `mode`), checking size and hash, and
// flushes it to disk. On any failure the file is removed.
base::Result<void> Download(httpclient::Response& body, const File& want, const std::string& path,
                            mode_t mode) {
  // O_TRUNC overwrites a stale .new file left by an earlier attempt.
  auto fd = base::OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!fd) return base::Fail(fd.error());
  // Used for every failure after the open: closes the file, then removes it.
  auto fail = [&](base::Error e) {
    fd->Close();
    base::Remove(path);
    return base::Fail(std::move(e));
  };
  // The exact mode, whatever the umask or an older file of that name had.
  if (base::sys::fchmod(fd->get(), mode) != 0) return fail(base::PathError("chmod", path, errno));
  HashingFileWriter w(fd->get(), path);
  // With want.Size 1000, up to 1001 bytes pass through, so a longer body fails the count check
  // instead of being cut silently at 1000.
  base::LimitReader limited(body, want.Size + 1);  // one byte more shows an oversized file
  if (auto n = base::Copy(w, limited); !n) return fail(n.error());
  // The manifest hash is lower-cased before comparison, so upper-case hex in the manifest still
  // matches.
  if (w.count() != want.Size || w.hex() != base::AsciiLower(want.SHA256))
    return fail(ErrMismatch());
  // The data reaches disk before Apply renames the file into place.
  if (auto s = base::Fsync(fd->get(), path); !s) return fail(s.error());
  // A failed close still removes the file. fail() is not used here because it would close the file
  // again.
  if (auto c = fd->Close(); !c) {
    base::Remove(path);
    return base::Fail(c.error());
  }
  return {};
}

}  // namespace

httpclient::Options HTTPOptions() {
  httpclient::Options o;  // the general defaults, proxy from the environment
  o.timeout = std::chrono::seconds(300);
  return o;
}

base::Result<Client> Default(std::string_view base) {
  std::string b(base.empty() ? version::DefaultBaseURL() : base);
  // An empty base, the word "off", or a build with no verifying key all disable updates.
  if (b.empty() || b == "off" || version::VerifyKey().empty()) return base::Fail(ErrDisabled());
  auto key = base::Base64Decode(version::VerifyKey());
  // The key must decode to exactly 32 bytes, the raw Ed25519 public key size that VerifySignature
  // passes to OpenSSL.
  if (!key || key->size() != 32)
    return base::Fail(i18n::Errorf("clé publique de mise à jour invalide dans ce build"));
  // One HTTP client is built on first use and shared by every Client this process creates.
  static const httpclient::Client shared(HTTPOptions());
  Client c{.HTTP = shared};
  while (!b.empty() && b.back() == '/')
    b.pop_back();
  c.BaseURL = std::move(b);
  std::copy(key->begin(), key->end(), c.PublicKey.begin());
  // A serial that does not parse counts as 0, so any published serial above 0 looks newer.
  if (!base::ParseInt64(version::Serial(), c.Current)) c.Current = 0;
  return c;
}

Client::LatestResult Client::Latest(const base::Context& ctx, std::string_view key) const {
  LatestResult r;
  // Both the manifest and its signature are fetched and verified before anything is parsed, so an
  // unsigned manifest is never decoded.
  auto manifest = Get(*this, ctx, "manifest.json", kMaxManifest);
  if (!manifest) {
    r.err = manifest.error();
    return r;
  }
  auto sig = Get(*this, ctx, "manifest.json.sig", kSignatureSize);
  if (!sig) {
    r.err = sig.error();
    return r;
  }
  if (!VerifySignature(PublicKey, *manifest, *sig)) {
    r.err = ErrBadSignature();
    return r;
  }
  auto m = DecodeManifest(*manifest);
  if (!m) {
    r.err = i18n::Errorf("manifeste illisible : %w", m.error());
    return r;
  }
  r.manifest = std::move(*m);
  // Only a strictly larger serial counts as newer. An equal or lower serial leaves newer false
  // with no error. A newer release that lacks this platform's key is reported as ErrNoFile
  // instead.
  if (r.manifest.Serial > Current) {
    if (r.manifest.Files.contains(std::string(key)))
      r.newer = true;
    else
      r.err = ErrNoFile();
  }
  return r;
}

base::Result<void> Client::Apply(const base::Context& ctx, const Manifest& m, std::string_view key,
                                 std::string_view target) const {
  auto it = m.Files.find(std::string(key));
  if (it == m.Files.end()) return base::Fail(ErrNoFile());
  const File& want = it->second;
  // A size below 1 or above kMaxFile is refused before anything is downloaded.
  if (want.Size < 1 || want.Size > kMaxFile)
    return base::Fail(i18n::Errorf("%w : taille %d", ErrMismatch(), want.Size));

  QB_ASSIGN_OR_RETURN(auto body, Open(*this, ctx, key));
  // The download goes to "<target>.new", and the current binary is kept as "<target>.old" so it
  // can be restored.
  std::string t(target), fresh = t + ".new", old = t + ".old";
  mode_t mode = kDefaultMode;
  auto st = base::Stat(t);
  // The existing target's permission bits are reused; 0755 applies only when stat fails.
  if (st) mode = st->st_mode & 0777;
  QB_RETURN_IF_ERROR(Download(*body, want, fresh, mode));

  // A leftover .old file is removed so that renaming the target onto that name does not meet an
  // existing file.
  base::Remove(old);
  // A plain rename is used only when the target does not exist. A stat failure for any other
  // reason takes the swap path.
  if (!st && base::IsNotExist(st.error())) {
    QB_RETURN_IF_ERROR(base::Rename(fresh, t));
  } else {
    if (auto r = base::Rename(t, old); !r) {
      base::Remove(fresh);
      return r;
    }
    if (auto r = base::Rename(fresh, t); !r) {
      // Puts the old binary back under the target name before returning the error.
      base::Rename(old, t);
      base::Remove(fresh);
      return r;
    }
  }
  // The swap is done; a folder that cannot be flushed changes nothing more.
  base::SyncDir(base::DirName(t));
  return {};
}

// Removes the .old and .new files that Apply leaves next to the target; the results are ignored.
void Cleanup(std::string_view target) {
  base::Remove(std::string(target) + ".old");
  base::Remove(std::string(target) + ".new");
}

base::Result<std::string> Executable() {
#ifdef _WIN32
  std::wstring buf(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  // A length equal to the buffer size means the path was truncated.
  if (n == 0 || n >= buf.size()) {
    return base::Fail(base::PathError("GetModuleFileName", "", base::ErrnoFromWin(GetLastError())));
  }
  buf.resize(n);
  return base::PathFromWide(buf);
#else
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return base::Fail(base::PathError("readlink", "/proc/self/exe", errno));
  // readlink does not add a terminator, so n bounds the copy.
  std::string path(buf, static_cast<size_t>(n));
  std::unique_ptr<char, decltype(&free)> real(::realpath(path.c_str(), nullptr), free);
  // realpath resolves any remaining links; if it fails, the readlink result is returned.
  return real ? std::string(real.get()) : path;
#endif
}

std::string Describe(std::string_view base) {
  auto c = Default(base);
  // Any failure of Default, including a malformed key, is reported as disabled.
  if (!c) return i18n::D("mise à jour automatique : désactivée (série %s)", version::Serial());
  return i18n::D("mise à jour automatique : %s (série %s)", httpclient::RedactURL(c->BaseURL),
                 version::Serial());
}

// Reads the file in 64 KiB chunks and compares both its size and its hash with the manifest entry.
// A missing key, an open failure or a read error yields false.
bool Matches(const Manifest& m, std::string_view key, std::string_view path) {
  auto it = m.Files.find(std::string(key));
  if (it == m.Files.end()) return false;
  auto fd = base::OpenFile(path, O_RDONLY);
  if (!fd) return false;
  base::Sha256 sha;
  int64_t n = 0;
  std::string buf(65536, '\0');
  while (true) {
    auto got = base::ReadSome(fd->get(), buf, path);
    if (!got) return false;
    if (*got == 0) break;
    sha.Update(std::string_view(buf.data(), *got));
    n += static_cast<int64_t>(*got);
  }
  return n == it->second.Size && sha.FinalHex() == base::AsciiLower(it->second.SHA256);
}

std::string Key(std::string_view name) {
  // With OS "linux", Arch "amd64" and name "agent", the key is "linux-amd64/agent". On windows it
  // becomes "windows-amd64/agent.exe".
  std::string key =
      std::string(version::OS()) + "-" + std::string(version::Arch()) + "/" + std::string(name);
  // Windows programs are published under their file names, which end in ".exe".
  if (version::OS() == "windows" && !key.ends_with(".exe")) key += ".exe";
  return key;
}

}  // namespace update
