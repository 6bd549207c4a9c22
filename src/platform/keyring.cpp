#include "platform/keyring.h"

#include <libsecret/secret.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "platform/lazylib.h"
#include "util/secret.h"
#include "util/strings.h"
#include "util/url.h"

namespace brev::platform {

const char* libsecretName = "libsecret-1.so.0";

namespace {

// The parts of libsecret and GLib the adapter calls. Only the headers are used at build time (for the
// types); the functions are resolved on first use.
struct Libsecret {
  decltype(&secret_password_store_sync) store = nullptr;
  decltype(&secret_password_lookup_sync) lookup = nullptr;
  decltype(&secret_password_clear_sync) clear = nullptr;
  decltype(&secret_password_free) freePassword = nullptr;
  decltype(&secret_password_search_sync) search = nullptr;
  decltype(&g_error_free) freeError = nullptr;
  decltype(&g_list_free_full) freeList = nullptr;
  decltype(&g_object_unref) unref = nullptr;
};

void bindLibsecret(SymbolResolver& r, Libsecret& l) {
  r(l.store, "secret_password_store_sync");
  r(l.lookup, "secret_password_lookup_sync");
  r(l.clear, "secret_password_clear_sync");
  r(l.freePassword, "secret_password_free");
  r(l.search, "secret_password_search_sync");
  r(l.freeError, "g_error_free");
  r(l.freeList, "g_list_free_full");
  r(l.unref, "g_object_unref");
}

// The library, or why this system has no credential store. (GLib is never unloaded.)
util::Result<const Libsecret*> libsecret() {
  static LazyLibrary<Libsecret> lib{libsecretName, bindLibsecret};
  auto l = lib.Get();
  if (!l) return util::Fail(util::Error::Wrapf("no OS keychain on this system", l.error()));
  return l;
}

// The session bus, as GLib finds it for libsecret, looked for without loading either: a keychain that
// cannot be reached then costs a few system calls instead of a dozen libraries, two threads and two
// connection attempts. Each answer stands only where libsecret would surely give the same one, in its own
// words; wherever a bus might be found (or libsecret might not need one), the library is loaded as before.

// The directory where the build found libsecret: a library of that name there is what dlopen finds on a
// system laid out as the build's.
#ifndef BREV_LIBSECRET_DIR
#define BREV_LIBSECRET_DIR ""
#endif

bool entryMissing(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Whether loading libsecret would surely find it (a missing library means no credential store at all, which
// must stay the answer there).
bool libsecretInstalled() {
  if (*BREV_LIBSECRET_DIR == '\0' || std::strchr(libsecretName, '/') != nullptr) return false;
  if (const char* path = std::getenv("LD_LIBRARY_PATH"); path != nullptr && *path != '\0') return false;
  return !entryMissing(std::string(BREV_LIBSECRET_DIR) + "/" + libsecretName);
}

// The socket of an address naming one Unix socket by its path ("unix:path=/run/user/1000/bus", a guid may
// follow), unescaped; nullopt for every other form.
std::optional<std::string> unixSocketPath(std::string_view address) {
  constexpr std::string_view kPrefix = "unix:";
  if (!address.starts_with(kPrefix) || address.find(';') != std::string_view::npos) return std::nullopt;
  std::optional<std::string> path;
  for (std::string_view rest = address.substr(kPrefix.size());;) {
    std::size_t comma = rest.find(',');
    std::string_view entry = rest.substr(0, comma);
    if (entry.starts_with("path=") && !path) {
      std::string_view value = entry.substr(5);
      // The characters an address may carry unescaped, and escapes: nothing else.
      if (value.empty() || value.find_first_not_of("-_/.*%0123456789abcdefghijklmnopqrstuvwxyz"
                                                   "ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string_view::npos) {
        return std::nullopt;
      }
      path = util::QueryUnescape(value);
      // A path too long for a socket address fails otherwise.
      if (!path || path->empty() || path->size() >= sizeof(sockaddr_un::sun_path)) return std::nullopt;
    } else if (!entry.starts_with("guid=")) {
      return std::nullopt;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return path;
}

// Whether the machine id that starting a bus needs is there and well formed (32 hex digits).
bool machineIDValid() {
  for (const char* file : {"/var/lib/dbus/machine-id", "/etc/machine-id"}) {
    std::FILE* f = std::fopen(file, "re");
    if (f == nullptr) continue;
    char buf[64];
    std::size_t n = std::fread(buf, 1, sizeof buf, f);
    std::fclose(f);
    std::string_view id = util::TrimSpace(std::string_view(buf, n));
    return n < sizeof buf && id.size() == 32 && id.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
  }
  return false;
}

// With no address GLib takes the socket "bus" of the user's runtime directory (XDG_RUNTIME_DIR, else the
// cache directory), and without one would start a bus through dbus-launch, which it will not do without an
// X display. Every place that directory may be is looked at.
bool noBusToAutolaunch() {
  if (std::getenv("DISPLAY") != nullptr || ::getauxval(AT_SECURE) != 0) return false;
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return false;
  for (const char* dir : {std::getenv("XDG_RUNTIME_DIR"), std::getenv("XDG_CACHE_HOME")}) {
    if (dir != nullptr && *dir != '\0' && !entryMissing(std::string(dir) + "/bus")) return false;
  }
  return entryMissing(std::string(home) + "/.cache/bus") && machineIDValid();
}

// The error libsecret reports when it surely finds no session bus; nullopt where it may find one, uses
// none (its file backend, chosen by SECRET_BACKEND or inside Flatpak) or is not installed.
std::optional<util::Error> noSessionBus() {
  if (std::getenv("SECRET_BACKEND") != nullptr || !entryMissing("/.flatpak-info")) return std::nullopt;
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* why = nullptr;
  if (address == nullptr) {
    if (noBusToAutolaunch()) why = "Cannot autolaunch D-Bus without X11 $DISPLAY";
  } else if (auto path = unixSocketPath(address); path && entryMissing(*path)) {
    why = "Could not connect: No such file or directory";
  }
  if (why == nullptr || !libsecretInstalled()) return std::nullopt;
  return util::Error(std::string("OS keychain: ") + why);
}

// Items are matched on their two attributes only, whatever schema wrote them.
const SecretSchema kSchema = {
    "org.freedesktop.Secret.Generic",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

util::Error fromGError(const Libsecret& lib, GError* err) {
  std::string msg = err->message != nullptr ? err->message : "unknown error";
  lib.freeError(err);
  return util::Error("OS keychain: " + msg);  // noSessionBus words its answers the same way
}

// libsecret answers a lookup or a deletion of a locked entry as if there were none when it cannot unlock
// it (no one to ask for the password, or the prompt dismissed). Such an entry is still there and would
// come back once the keychain is unlocked, so it must not count as missing: look for it without unlocking.
util::Status lockedEntry(const Libsecret& lib, const std::string& s, const std::string& a) {
  GError* err = nullptr;
  GList* items = lib.search(&kSchema, SECRET_SEARCH_NONE, nullptr, &err, "service", s.c_str(), "account", a.c_str(),
                            nullptr);
  if (err != nullptr) {
    if (items != nullptr) lib.freeList(items, lib.unref);
    return util::Fail(fromGError(lib, err));
  }
  if (items == nullptr) return {};
  lib.freeList(items, lib.unref);
  return util::Fail("OS keychain: the entry " + s + "/" + a + " is locked and could not be unlocked");
}

}  // namespace

util::Result<util::SecretString> systemKeyring::Get(std::string_view service, std::string_view account) {
  if (auto unreachable = noSessionBus()) return util::Fail(*unreachable);
  auto loaded = libsecret();
  if (!loaded) return util::Fail(ErrKeychainNotFound);
  const Libsecret& lib = **loaded;
  const std::string s(service), a(account);
  GError* err = nullptr;
  gchar* pw = lib.lookup(&kSchema, nullptr, &err, "service", s.c_str(), "account", a.c_str(), nullptr);
  if (err != nullptr) {
    if (pw != nullptr) lib.freePassword(pw);
    return util::Fail(fromGError(lib, err));
  }
  if (pw == nullptr) {
    if (auto locked = lockedEntry(lib, s, a); !locked) return util::Fail(locked.error());
    return util::Fail(ErrKeychainNotFound);
  }
  util::SecretString value(pw);
  lib.freePassword(pw);  // wipes the copy libsecret held
  return value;
}

util::Status systemKeyring::Set(std::string_view service, std::string_view account, std::string_view value) {
  if (auto unreachable = noSessionBus()) return util::Fail(*unreachable);
  auto loaded = libsecret();
  if (!loaded) return util::Fail(loaded.error());
  const Libsecret& lib = **loaded;
  const std::string s(service), a(account), label = s + ":" + a;
  util::SecretString pw(value);
  GError* err = nullptr;
  gboolean ok = lib.store(&kSchema, nullptr, label.c_str(), pw.c_str(), nullptr, &err, "service", s.c_str(),
                          "account", a.c_str(), nullptr);
  if (err != nullptr) return util::Fail(fromGError(lib, err));
  if (!ok) return util::Fail("OS keychain: the entry was not stored");
  return {};
}

util::Status systemKeyring::Delete(std::string_view service, std::string_view account) {
  if (auto unreachable = noSessionBus()) return util::Fail(*unreachable);
  auto loaded = libsecret();
  if (!loaded) return util::Fail(ErrKeychainNotFound);
  const Libsecret& lib = **loaded;
  const std::string s(service), a(account);
  GError* err = nullptr;
  gboolean removed = lib.clear(&kSchema, nullptr, &err, "service", s.c_str(), "account", a.c_str(), nullptr);
  if (err != nullptr) return util::Fail(fromGError(lib, err));
  if (!removed) {
    if (auto locked = lockedEntry(lib, s, a); !locked) return util::Fail(locked.error());
    return util::Fail(ErrKeychainNotFound);
  }
  return {};
}

}  // namespace brev::platform
