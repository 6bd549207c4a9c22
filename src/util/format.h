// printf-style formatting with the verbs our messages use: %s and %v (ordinary text), %d (decimal),
// %q (double-quoted with backslash escapes), %w (an error's message), %x (lower-case hex of bytes or
// a number) and %%. Arguments are texts, integers, booleans, durations and errors. Sprintf and Errorf
// check their format text against their arguments while compiling: one argument per verb, of a kind the
// verb prints.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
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
// Quote of the first max bytes of s, with "…" after them (inside the quotes) when s is longer: how a text
// from a source that is not trusted yet is shown without letting it fill the message.
std::string QuoteHead(std::string_view s, std::size_t max);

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

// Formats with a format text known only while running; a verb without its argument prints
// "%!<verb>(MISSING)", an unknown verb "%!<verb>(<argument>)".
std::string VFormat(std::string_view format, std::initializer_list<FmtArg> args);

// The kind of argument a type gives, as FmtArg's constructors choose it.
template <class T>
consteval FmtArg::Kind FmtKindOf() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::same_as<U, bool>) {
    return FmtArg::Kind::Bool;
  } else if constexpr (std::signed_integral<U>) {
    return FmtArg::Kind::Signed;
  } else if constexpr (std::unsigned_integral<U>) {
    return FmtArg::Kind::Unsigned;
  } else if constexpr (std::convertible_to<const U&, const Error&>) {
    return FmtArg::Kind::Err;
  } else if constexpr (std::convertible_to<const U&, Duration>) {
    return FmtArg::Kind::Dur;
  } else if constexpr (std::convertible_to<const U&, std::span<const std::uint8_t>>) {
    return FmtArg::Kind::Bytes;
  } else {
    return FmtArg::Kind::Text;
  }
}

// Why a format text does not fit arguments of these kinds, or nullptr when it does: each verb takes one
// argument (%% none) and there are no arguments left over; %d takes an integer, %w an error, %q a text or
// an error, %x anything but a boolean or a duration, %s and %v anything; a lone % at the end is refused.
constexpr const char* FormatProblem(std::string_view format, std::initializer_list<FmtArg::Kind> kinds) {
  using K = FmtArg::Kind;
  auto next = kinds.begin();
  for (std::size_t k = 0; k < format.size(); ++k) {
    if (format[k] != '%') continue;
    if (++k == format.size()) return "the format ends in a lone %";
    char verb = format[k];
    if (verb == '%') continue;
    if (next == kinds.end()) return "a verb has no argument";
    K kind = *next++;
    switch (verb) {
      case 's': case 'v': break;
      case 'd':
        if (kind != K::Signed && kind != K::Unsigned) return "%d takes an integer";
        break;
      case 'w':
        if (kind != K::Err) return "%w takes an error";
        break;
      case 'q':
        if (kind != K::Text && kind != K::Err) return "%q takes a text or an error";
        break;
      case 'x':
        if (kind == K::Bool || kind == K::Dur) return "%x takes an integer, a text, bytes or an error";
        break;
      default: return "unknown verb";
    }
  }
  return next == kinds.end() ? nullptr : "more arguments than verbs";
}

// Reached only when a format text does not fit its arguments, which stops the compilation there.
void FormatDoesNotFitItsArguments(const char* problem);

// A format text checked against the argument types A while compiling (as std::format_string is).
template <class... A>
struct FormatString {
  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  consteval FormatString(const S& s) : text(s) {  // NOLINT: implicit on purpose
    if (const char* problem = FormatProblem(text, {FmtKindOf<A>()...})) FormatDoesNotFitItsArguments(problem);
  }
  std::string_view text;
};
// The arguments decide A; the format text only has to fit them.
template <class... A>
using FormatFor = FormatString<std::type_identity_t<A>...>;

template <class... A>
std::string Sprintf(FormatFor<A...> format, const A&... args) {
  return VFormat(format.text, {FmtArg(args)...});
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
Error Errorf(FormatFor<A...> checked, const A&... args) {
  std::string_view format = checked.text;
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
