// Network advice from the Windows connection profiles.
#include "platform/netadvice.h"

#include "base/encoding.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "i18n/i18n.h"

namespace platform {

// Each alias is sent as base64 of its UTF-8 bytes. Non-ASCII letters then survive the console
// output, and a "|" inside an alias cannot be taken for the separator.
const char* const kNetProfileScript =
    "Get-NetConnectionProfile | ForEach-Object { "
    "[Convert]::ToBase64String([Text.Encoding]::UTF8.GetBytes($_.InterfaceAlias)) + '|' + "
    "$_.NetworkCategory }";

std::optional<std::vector<netProfile>> netProfiles(const Runner& run) {
  auto r = run("powershell", {"-NoProfile", "-NonInteractive", "-Command", kNetProfileScript});
  // A failed run gives nullopt even when it produced output, so partial output never becomes
  // advice.
  if (r.err) return std::nullopt;
  return parseNetProfiles(r.out);
}

std::optional<std::vector<netProfile>> netProfiles() {
#if defined(_WIN32)
  return netProfiles(execRunner);
#else
  return std::nullopt;
#endif
}

std::vector<netProfile> parseNetProfiles(std::string_view out) {
  std::vector<netProfile> profiles;
  for (const auto& raw : base::Split(out, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    // Trimming removes the "\r" of CRLF endings. Cut splits at the first "|" only: "x|y|z" gives
    // alias "x" and category "y|z". Lines without a "|", such as warnings, are skipped.
    auto c = base::Cut(line, "|");
    if (!c.found) continue;
    // Text that does not decode as base64 is kept unchanged as the alias.
    auto alias = base::Base64Decode(c.before);
    profiles.push_back({alias ? *alias : std::string(c.before), std::string(c.after)});
  }
  return profiles;
}

std::vector<std::string> networkAdvice(const std::vector<netProfile>& profiles, bool verbose) {
  std::vector<std::string> priv, pub;
  for (const auto& p : profiles) {
    // Categories match without regard to case. Any other category, such as a domain network, goes
    // into neither list.
    if (base::EqualFold(p.Category, "Private"))
      priv.push_back(p.Alias);
    else if (base::EqualFold(p.Category, "Public"))
      pub.push_back("« " + p.Alias + " »");
  }
  if (!priv.empty()) {
    // When a private network is present, the short mode has nothing to say.
    if (!verbose) return {};
    std::string names = base::JoinStrings(priv, i18n::D(" » ou « "));
    std::string line =
        i18n::D("L'appareil doit être sur le même réseau que « %s » (profil Privé).", names);
    if (!pub.empty())
      line += i18n::D(
          " Réseaux en profil Public, où l'agent n'est pas joignable (VPN, carte virtuelle…) : %s.",
          base::JoinStrings(pub, ", "));
    return {line};
  }
  // Reached only when there is no private network. The warning is given whether or not verbose is
  // set.
  if (!pub.empty())
    return {
        i18n::D("Aucun réseau en profil Privé (%s en Public) : l'appareil ne pourra pas "
                "joindre l'agent. Passer le réseau de la maison en Privé : Paramètres > "
                "Réseau et Internet > (Wi-Fi ou Ethernet) > le réseau > Profil réseau : Privé.",
                base::JoinStrings(pub, ", "))};
  return {};
}

std::vector<std::string> networkNotes(const Runner& run, bool verbose) {
  auto profiles = netProfiles(run);
  if (!profiles) return {};
  return networkAdvice(*profiles, verbose);
}

std::vector<std::string> networkNotes(bool verbose) {
  auto profiles = netProfiles();
  if (!profiles) return {};
  return networkAdvice(*profiles, verbose);
}

}  // namespace platform
