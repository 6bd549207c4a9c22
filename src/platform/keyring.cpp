#include "platform/keyring.h"

#include <libsecret/secret.h>

#include <string>

#include "platform/lazylib.h"
#include "util/secret.h"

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

// Items are matched on their two attributes only, whatever schema wrote them.
const SecretSchema kSchema = {
    "org.freedesktop.Secret.Generic",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

util::Error fromGError(const Libsecret& lib, GError* err) {
  std::string msg = err->message != nullptr ? err->message : "unknown error";
  lib.freeError(err);
  return util::Error("OS keychain: " + msg);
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
