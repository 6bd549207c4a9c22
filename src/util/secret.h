// Memory for secrets: buffers that overwrite themselves with zeros when freed or resized, explicit wiping,
// constant-time comparison and the cryptographic random source.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brev::util {

using Bytes = std::vector<std::uint8_t>;

// Overwrites the memory with zeros in a way the compiler cannot drop.
void Wipe(void* data, std::size_t size);
inline void Wipe(std::span<std::uint8_t> b) { Wipe(b.data(), b.size()); }
// All the string's storage, not only its current text: a text that was longer before leaves bytes behind.
inline void Wipe(std::string& s) { Wipe(s.data(), s.capacity()); }
inline void Wipe(Bytes& b) { Wipe(b.data(), b.size()); }

template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}  // NOLINT
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    Wipe(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

// Bytes of key material, seeds, data keys and decrypted values: wiped whenever their storage is released,
// including on reallocation.
using SecretBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

// A secret text (a token, a passphrase). Storage on the heap is wiped by the allocator; a short text lives in
// the string's own inline buffer instead, which the destructor wipes as well.
class SecretString : public std::basic_string<char, std::char_traits<char>, WipingAllocator<char>> {
 public:
  using Base = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
  using Base::Base;
  using Base::operator=;
  SecretString() = default;
  SecretString(const Base& s) : Base(s) {}             // NOLINT: implicit on purpose
  SecretString(Base&& s) noexcept : Base(std::move(s)) {}  // NOLINT
  SecretString(const SecretString&) = default;
  SecretString(SecretString&&) noexcept = default;
  SecretString& operator=(const SecretString&) = default;
  SecretString& operator=(SecretString&&) noexcept = default;
  // Compares with any text (a plain std::string included) in ordinary, not constant, time: for tests and
  // for texts that are not secret; use ConstantTimeEqual where an attacker may choose one side.
  friend bool operator==(const SecretString& a, const SecretString& b) { return std::string_view(a) == std::string_view(b); }
  friend bool operator==(const SecretString& a, std::string_view b) { return std::string_view(a) == b; }
  friend bool operator==(const SecretString& a, const std::string& b) { return std::string_view(a) == std::string_view(b); }
  friend bool operator==(const SecretString& a, const char* b) { return std::string_view(a) == std::string_view(b); }

  ~SecretString() {
    Wipe(data(), capacity());
    // Hands a heap buffer back (the allocator wipes it) so that the inline buffer is in use again, then
    // wipes all of that buffer: it may still hold a text that was short before it grew or was moved away.
    clear();
    shrink_to_fit();
    Wipe(data(), capacity() + 1);
  }
};

// A fixed-size buffer for secret bytes that never leave the stack (a chunk of a read, a probed byte): it
// starts zeroed and is wiped when it goes.
template <class T, std::size_t N>
struct SecretArray : std::array<T, N> {
  SecretArray() : std::array<T, N>{} {}
  SecretArray(const SecretArray&) = default;
  SecretArray& operator=(const SecretArray&) = default;
  ~SecretArray() { Wipe(this->data(), sizeof(T) * N); }
};

inline SecretBytes ToSecret(std::span<const std::uint8_t> b) { return SecretBytes(b.begin(), b.end()); }
inline std::span<const std::uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsText(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Compares in time that depends only on the lengths.
bool ConstantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// Fills the buffer from the operating system's cryptographic random source; aborts when none is available
// (there is no safe way on without one).
void FillRandom(std::span<std::uint8_t> out);
SecretBytes RandomBytes(std::size_t n);

}  // namespace brev::util
