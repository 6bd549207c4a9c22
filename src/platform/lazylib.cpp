#include "platform/lazylib.h"

#include <dlfcn.h>

namespace brev::platform {

void* SymbolResolver::Address(const char* name) {
  void* p = handle != nullptr ? ::dlsym(handle, name) : nullptr;
  if (p == nullptr && missing.empty()) missing = name;
  return p;
}

util::Status OpenLibrary(const char* soname, const std::function<void(SymbolResolver&)>& bind) {
  SymbolResolver r;
  r.handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (r.handle == nullptr) {
    // dlerror names the library itself ("libx.so.1: cannot open shared object file: ...").
    const char* e = ::dlerror();
    std::string why = e != nullptr ? e : "not found";
    if (std::string prefix = std::string(soname) + ": "; why.starts_with(prefix)) why.erase(0, prefix.size());
    return util::Fail(util::Error::WithText(ErrLibraryUnavailable, std::string("cannot load ") + soname + ": " + why));
  }
  bind(r);
  if (!r.missing.empty()) {
    // The handle stays open: closing a library that may have run its initialisers is not always safe,
    // and the table is never used.
    return util::Fail(util::Error::WithText(ErrLibraryUnavailable,
                                            std::string(soname) + " lacks the function " + r.missing));
  }
  return {};
}

}  // namespace brev::platform
