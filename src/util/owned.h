// Ownership of objects that a C library allocates and frees with a function of its own.
#pragma once

#include <memory>

namespace brev::util {

// Frees with Fn (for example EVP_PKEY_free); the library's return value, if any, is dropped.
template <auto Fn>
struct FreeWith {
  template <class T>
  void operator()(T* p) const {
    if (p != nullptr) Fn(p);
  }
};

// A unique_ptr that frees its object with Fn: Owned<EVP_PKEY, EVP_PKEY_free>.
template <class T, auto Fn>
using Owned = std::unique_ptr<T, FreeWith<Fn>>;

}  // namespace brev::util
