// Shared libraries loaded on first use. Every library the program links is loaded and relocated by the
// dynamic loader on every run, `brev help` included; a library that only some commands need is opened
// with dlopen the first time one of them calls into it instead. The program then needs only the
// library's headers at build time (for types and constants); the functions come from a table resolved
// once.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <type_traits>

#include "util/error.h"

namespace brev::platform {

// The library, or a function of it, is not on this system.
inline constexpr util::Sentinel ErrLibraryUnavailable{"shared library unavailable"};

// Resolves the functions of one opened library into a table. The first name that is missing is kept, and
// the table is then unusable.
struct SymbolResolver {
  void* handle = nullptr;
  std::string missing;

  // Sets fn to the address of the function `name`, or records that it is missing.
  template <class Fn>
    requires std::is_pointer_v<Fn> && std::is_function_v<std::remove_pointer_t<Fn>>
  void operator()(Fn& fn, const char* name) {
    fn = reinterpret_cast<Fn>(Address(name));
  }

  void* Address(const char* name);
};

// Opens the library by its soname (RTLD_NOW | RTLD_LOCAL: its own dependencies stay out of the program's
// global scope) and resolves the table with bind. The library is never closed. The error is
// ErrLibraryUnavailable, naming the library, or the function that it lacks.
util::Status OpenLibrary(const char* soname, const std::function<void(SymbolResolver&)>& bind);

// A library with its table of functions Api (a struct of function pointers), loaded by the first Get:
// the loading runs once, whatever the number of threads asking, and its result (the table or the
// error) stays for the life of the process.
//
//   struct Zlib { decltype(&::crc32) crc32 = nullptr; };
//   LazyLibrary<Zlib> zlib{"libz.so.1", [](SymbolResolver& r, Zlib& z) { r(z.crc32, "crc32"); }};
//   auto z = zlib.Get();  // util::Result<const Zlib*>
template <class Api>
class LazyLibrary {
 public:
  using Bind = void (*)(SymbolResolver&, Api&);

  LazyLibrary(const char* soname, Bind bind) : soname_(soname), bind_(bind) {}
  LazyLibrary(const LazyLibrary&) = delete;
  LazyLibrary& operator=(const LazyLibrary&) = delete;

  util::Result<const Api*> Get() {
    std::call_once(once_, [this] {
      status_ = OpenLibrary(soname_, [this](SymbolResolver& r) { bind_(r, api_); });
    });
    if (!status_) return util::Fail(status_.error());
    return &api_;
  }

  const char* Soname() const { return soname_; }

 private:
  const char* soname_;
  Bind bind_;
  std::once_flag once_;
  Api api_{};
  util::Status status_;
};

}  // namespace brev::platform
