// printf-style formatting with the verbs our messages use: %s and %v (ordinary text), %d (decimal),
// %q (double-quoted with backslash escapes), %w (an error's message), %x (lower-case hex of bytes or
// a number) and %%. Arguments are texts, integers, booleans, durations and errors.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "util/error.h"

namespace brev::util {

// Go-compatible duration: a count of nanoseconds.
using Duration = std::chrono::nanoseconds;

// The text of a duration as "1h2m3.5s", "437ms", "1.2s", "0s".
std::string FormatDuration(Duration d);

// Reads a duration written as FormatDuration writes it, or any sequence of decimal numbers with an optional
// fraction and a unit each ("300ms", "-1.5h", "2h45m"; units ns, us, µs, ms, s, m, h), with an optional sign;
// "0" alone needs no unit. Errors: "time: invalid duration %q", "time: missing unit in duration %q",
// "time: unknown unit %q in duration %q".
Result<Duration> ParseDuration(std::string_view s);

// The value in double quotes with backslash escapes: \" \\ \a \b \f \n \r \t \v; \xNN for other control
// bytes and bytes that are not UTF-8; \uNNNN or \UNNNNNNNN for other characters that are not printable.
std::string Quote(std::string_view s);

struct FmtArg {
  enum class Kind { Text, Signed, Unsigned, Bool, Dur, Err, Bytes };
  Kind kind;
  std::string_view text;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  Duration dur{};
  const Error* err = nullptr;

  FmtArg(std::string_view s) : kind(Kind::Text), text(s) {}           // NOLINT
  FmtArg(const std::string& s) : kind(Kind::Text), text(s) {}         // NOLINT
  FmtArg(const char* s) : kind(Kind::Text), text(s) {}                // NOLINT
  FmtArg(bool b) : kind(Kind::Bool), i(b ? 1 : 0) {}                  // NOLINT
  FmtArg(const Error& e) : kind(Kind::Err), err(&e) {}                // NOLINT
  FmtArg(Duration d) : kind(Kind::Dur), dur(d) {}                     // NOLINT
  FmtArg(std::span<const std::uint8_t> b)                             // NOLINT
      : kind(Kind::Bytes), text(reinterpret_cast<const char*>(b.data()), b.size()) {}
  template <std::signed_integral T>
  FmtArg(T v) : kind(Kind::Signed), i(v) {}  // NOLINT
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  FmtArg(T v) : kind(Kind::Unsigned), u(v) {}  // NOLINT
};

std::string VFormat(std::string_view format, std::initializer_list<FmtArg> args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  return VFormat(format, {FmtArg(args)...});
}

template <class T>
const Error* ErrPtr(const T& v) {
  if constexpr (std::is_same_v<T, Error>) {
    return &v;
  } else {
    return nullptr;
  }
}

// An error whose message is formatted; when an argument is an Error and the format uses %w for it,
// that error becomes the cause (so Is and As still find it).
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  std::string msg = VFormat(format, {FmtArg(args)...});
  const Error* cause = nullptr;
  // The first %w names the wrapped error: find which argument it consumes.
  std::size_t argi = 0;
  const Error* errs[] = {nullptr, ErrPtr(args)...};
  for (std::size_t k = 0; k + 1 < format.size(); ++k) {
    if (format[k] != '%') continue;
    char v = format[k + 1];
    ++k;
    if (v == '%') continue;
    if (v == 'w') {
      if (argi + 1 < sizeof(errs) / sizeof(errs[0])) cause = errs[argi + 1];
      break;
    }
    ++argi;
  }
  if (cause != nullptr) return Error::Wrap(std::move(msg), *cause);
  return Error(std::move(msg));
}

}  // namespace brev::util
