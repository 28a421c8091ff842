// Paired phones and the trash: the pairing a phone scans (payload, QR code, expiry),
// the device registry and a profile's photo library as the controller and the
// commands open them, and the commands pair, devices, revoke, resend and trash.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/controller.h"
#include "base/error.h"
#include "base/io.h"
#include "config/config.h"
#include "ingest/library.h"
#include "lan/devices.h"
#include "platform/paths.h"

namespace agent {

// The pairing image in the state folder, unless `pair --png` names another file.
inline constexpr std::string_view kPairImageName = "pair-qr.png";
// The most addresses a pairing lists.
inline constexpr int kPairingAddrs = 8;
inline constexpr size_t kPairingNameMax = 64;  // code points

// "les clés de l'agent ne sont pas encore créées : ..." and "aucune adresse sur un
// réseau local : ...": the two ways a pairing cannot be made.
const base::Error& errKeysNotCreated();
const base::Error& errNoLocalAddress();
// "pas encore de dossier des photos": a profile without photos folder has no library.
const base::Error& errNoPhotosFolder();
// "%d appareils s'appellent %q, utiliser l'identifiant".
base::Error errSeveralDevices(size_t n, std::string_view key);

// The configuration with its public keys. An agent never prepared is prepared here
// (folders, configuration, key set) when this process may do it: with an override
// folder, or as the service's account; otherwise errKeysNotCreated.
base::Result<config::Config> publicConfig(const platform::Paths& p);

// The computer's private addresses for phones, "host:port", at most n.
using localAddrsFunc = std::function<base::Result<std::vector<std::string>>(int port, int n)>;

// A new pairing for the profile: a pair code from the registry (made only once an
// address is known), the payload and its QR code as a PNG image.
base::Result<ctlPairing> makePairing(const platform::Paths& p, const config::Config& cfg,
                                     const config::Profile& prof);
base::Result<ctlPairing> makePairing(const platform::Paths& p, const config::Config& cfg,
                                     const config::Profile& prof, const localAddrsFunc& addrs);

// The device registry of the state folder. Where it does not exist yet the
// configuration must load, so that an agent never configured says so instead of
// showing an empty registry.
base::Result<lan::Devices> openDevices(const platform::Paths& p);

// The profile's photo library over its item database; errNoPhotosFolder without a
// photos folder.
base::Result<ingest::Library> openLibrary(const platform::Paths& p, const config::Config& cfg,
                                          const config::Profile& prof);

// True when the agent accepts a TCP connection on its listen address within a second.
bool listening(const config::Config& cfg);

// Renames the one active device of any profile that key names (identifier or exact
// name), with its photo folder, through its profile's controller.
base::Result<void> renameDevice(const platform::Paths& p, std::string_view key,
                                std::string_view newName);

// The device table's profile cell: "⚠ à rattacher" for a phone waiting for a profile,
// the profile's name, or "⚠ profil retiré" (translated) when it is gone.
std::string deviceProfileName(const config::Config& cfg, const lan::Device& d);

// The commands.
int cmdPair(const std::vector<std::string>& args, base::Writer& out, base::Writer& err);
int cmdDevices(const std::vector<std::string>& args, base::Writer& out, base::Writer& err);
int cmdRevoke(const std::vector<std::string>& args, base::Writer& out, base::Writer& err);
int cmdResend(const std::vector<std::string>& args, base::Writer& out, base::Writer& err);
int cmdTrash(const std::vector<std::string>& args, base::Writer& out, base::Writer& err);

}  // namespace agent
