/*
 * Writes and reads durations, quotes text with escapes, and expands printf-style formats. VFormat
 * walks the format and turns each argument into text through plainText or hexText; %q then passes
 * that text through Quote, and durations go through FormatDuration. ParseDuration reads number and
 * unit pairs, adds them up as an unsigned magnitude and applies the sign last. The functions here
 * keep no state between calls.
 */
#include "util/format.h"

#include <utf8proc.h>

#include <cstdio>
#include <cstdlib>

#include "util/utf8.h"

namespace brev::util {

namespace {

// Fraction digits of v/10^prec without trailing zeros, written backwards into buf ending at w.
// Returns the new w and v divided by 10^prec.
std::size_t fmtFrac(char* buf, std::size_t w, std::uint64_t& v, int prec) {
  // Digits come lowest first, so zeros are skipped until the first non-zero digit. With v = 1500
  // and prec = 3 this writes ".5" and leaves v = 1; a fraction of all zeros writes no point
  // either.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

std::size_t fmtInt(char* buf, std::size_t w, std::uint64_t v) {
  // The loop below writes nothing for zero, yet "1h0m0s" needs its zeros.
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

// The plain space is the only separator that counts as printable; others, such as U+00A0, fall to
// the default case and Quote escapes them.
bool isPrintable(char32_t r) {
  if (r == U' ') return true;
  if (r < 0x20 || r == 0x7f) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC: case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE: case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

std::string FormatDuration(Duration d) {
  // Same layout as Go's time.Duration.String.
  char buf[32];
  // The text is built from the end of buf towards the front, so units are written before their
  // numbers and the sign comes last.
  std::size_t w = sizeof(buf);
  std::int64_t n = d.count();
  bool neg = n < 0;
  // Negating in unsigned arithmetic also works for the smallest int64, whose magnitude doesn't fit
  // in the signed type.
  std::uint64_t u = neg ? (~static_cast<std::uint64_t>(n) + 1) : static_cast<std::uint64_t>(n);
  // Below one second a single smaller unit is used, with prec as the power of ten between it and a
  // nanosecond: 1500 ns prints as "1.5µs".
  if (u < 1000000000ULL) {
    int prec = 0;
    buf[--w] = 's';
    --w;
    if (u == 0) {
      return "0s";
    } else if (u < 1000ULL) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // U+00B5 'µ' micro sign, two bytes.
      --w;
      buf[w] = '\xc2';
      buf[w + 1] = '\xb5';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    w = fmtFrac(buf, w, u, prec);
    w = fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // Each step leaves the next larger unit in u. For 3723.5 s, u becomes 3723, then 62 minutes,
    // then 1 hour, giving "1h2m3.5s". Hours are the largest unit and are not reduced further.
    w = fmtFrac(buf, w, u, 9);
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

namespace {

// The quoting of duration errors: printable ASCII as it is (with \" and \\), every other byte as \xNN.
std::string durationQuote(std::string_view s) {
  // Unlike Quote, this works byte by byte and has no short escapes: a newline becomes \x0a, and
  // each byte of a µ is escaped separately.
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      continue;
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(static_cast<char>(c));
  }
  out.push_back('"');
  return out;
}

// One more than the largest int64, because a negative duration may have this magnitude.
constexpr std::uint64_t kMaxDuration = std::uint64_t{1} << 63;

// Leading decimal digits of s; false on overflow past 1<<63.
bool leadingInt(std::string_view& s, std::uint64_t& x) {
  x = 0;
  std::size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Checking before the multiplication keeps x * 10 plus a digit from wrapping around.
    if (x > kMaxDuration / 10) return false;
    x = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (x > kMaxDuration) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Leading fraction digits of s: the digits that fit as x, and scale = 10^(their count).
void leadingFraction(std::string_view& s, std::uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  std::size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Digits past the limit are still consumed, so that the unit is found after them, but they
    // change neither x nor scale, which must stay in step.
    if (overflow) continue;
    if (x > (kMaxDuration - 1) / 10) {
      overflow = true;
      continue;
    }
    std::uint64_t y = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (y > kMaxDuration) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

std::uint64_t durationUnit(std::string_view u) {
  if (u == "ns") return 1;
  // The micro sign U+00B5 and the Greek mu U+03BC look alike, so both are accepted.
  if (u == "us" || u == "\xc2\xb5s" || u == "\xce\xbcs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60ULL * 1000000000;
  if (u == "h") return 3600ULL * 1000000000;
  // Zero marks an unknown unit; the caller must test for it before dividing by the unit.
  return 0;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  auto invalid = [&] { return Fail("time: invalid duration " + durationQuote(orig)); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The sign is already gone, so "-0" and "+0" pass here too.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  std::uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    std::size_t before = s.size();
    std::uint64_t v = 0;
    if (!leadingInt(s, v)) return invalid();
    bool pre = before != s.size();
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t at = s.size();
      leadingFraction(s, f, scale);
      post = at != s.size();
    }
    // Digits on one side of the point are enough: ".5s" and "1.s" are read, ".s" is not.
    if (!pre && !post) return invalid();
    // The unit runs up to the next digit or point, so in "1h-2m" it is "h-", which is reported as
    // unknown.
    std::size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) return Fail("time: missing unit in duration " + durationQuote(orig));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    std::uint64_t unit = durationUnit(u);
    if (unit == 0) {
      return Fail("time: unknown unit " + durationQuote(u) + " in duration " + durationQuote(orig));
    }
    if (v > kMaxDuration / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5h", f = 5 and scale = 10 add half of 3600 s to v. The cast drops any part of a
      // nanosecond, so "0.5ns" adds 0.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxDuration) return invalid();
    }
    d += v;
    if (d > kMaxDuration) return invalid();
  }
  // A magnitude of 1 << 63 is valid only with a minus sign, so the negative case returns before
  // the stricter check.
  if (neg) return Duration(static_cast<std::int64_t>(~d + 1));
  if (d > kMaxDuration - 1) return invalid();
  return Duration(static_cast<std::int64_t>(d));
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    auto [r, width] = DecodeRune(s.substr(i));
    // The error rune with width 1 stands for a byte that didn't decode. Its raw value is shown,
    // and reading resumes at the next byte.
    if (width == 1 && r == kRuneError) {
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
      i += 1;
      continue;
    }
    i += width;
    // Both characters are printable, so this test must come before isPrintable or they would be
    // copied without a backslash.
    if (r == U'"' || r == U'\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (isPrintable(r)) {
      // i has already moved past the character, hence i - width as its start.
      out.append(s.substr(i - width, width));
      continue;
    }
    // Each continue goes on with the outer while loop; only characters without a short escape
    // reach the numeric forms below.
    switch (r) {
      case U'\a': out += "\\a"; continue;
      case U'\b': out += "\\b"; continue;
      case U'\f': out += "\\f"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\v': out += "\\v"; continue;
      default: break;
    }
    if (r < U' ' || r == 0x7f) {
      out += "\\x";
      out.push_back(kHex[(r >> 4) & 0xF]);
      out.push_back(kHex[r & 0xF]);
    } else if (r < 0x10000) {
      out += "\\u";
      for (int sh = 12; sh >= 0; sh -= 4) out.push_back(kHex[(r >> sh) & 0xF]);
    } else {
      out += "\\U";
      for (int sh = 28; sh >= 0; sh -= 4) out.push_back(kHex[(r >> sh) & 0xF]);
    }
  }
  out.push_back('"');
  return out;
}

std::string QuoteHead(std::string_view s, std::size_t max) {
  if (s.size() <= max) return Quote(s);
  // max counts bytes of s, not of the result, which escapes can make longer. A cut inside a
  // multi-byte character leaves bytes that Quote shows as \xNN.
  return Quote(std::string(s.substr(0, max)) + "\u2026");
}

namespace {

// The argument holds only views and pointers, so the text or error it refers to must outlive the
// call. Bytes print as decimal numbers in brackets, such as "[1 255]".
std::string plainText(const FmtArg& a) {
  switch (a.kind) {
    case FmtArg::Kind::Text: return std::string(a.text);
    case FmtArg::Kind::Signed: return std::to_string(a.i);
    case FmtArg::Kind::Unsigned: return std::to_string(a.u);
    case FmtArg::Kind::Bool: return a.i ? "true" : "false";
    case FmtArg::Kind::Dur: return FormatDuration(a.dur);
    case FmtArg::Kind::Err: return a.err->Message();
    case FmtArg::Kind::Bytes: {
      std::string out = "[";
      for (std::size_t k = 0; k < a.text.size(); ++k) {
        if (k) out.push_back(' ');
        out += std::to_string(static_cast<unsigned char>(a.text[k]));
      }
      out.push_back(']');
      return out;
    }
  }
  return {};
}

std::string hexText(const FmtArg& a) {
  std::string out;
  if (a.kind == FmtArg::Kind::Signed || a.kind == FmtArg::Kind::Unsigned) {
    std::uint64_t v = a.kind == FmtArg::Kind::Signed ? static_cast<std::uint64_t>(a.i < 0 ? -a.i : a.i) : a.u;
    char buf[24];
    std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
    // The digits are those of the magnitude, so the sign is added by hand: -255 gives "-ff".
    if (a.kind == FmtArg::Kind::Signed && a.i < 0) out.push_back('-');
    out += buf;
    return out;
  }
  std::string_view bytes = a.kind == FmtArg::Kind::Err ? std::string_view(a.err->Message()) : a.text;
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

}  // namespace

std::string VFormat(std::string_view format, std::initializer_list<FmtArg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  auto it = args.begin();
  for (std::size_t k = 0; k < format.size(); ++k) {
    char c = format[k];
    // A lone % at the end has no verb and is copied as it is.
    if (c != '%' || k + 1 == format.size()) {
      out.push_back(c);
      continue;
    }
    char verb = format[++k];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    // With the single argument 5, "%d %d" gives "5 %!d(MISSING)".
    if (it == args.end()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    // Every verb but %% takes one argument, even an unknown one, so later verbs stay in step.
    // FormatProblem and Errorf count arguments the same way, and Errorf relies on it to find the
    // cause for %w; change all three together.
    const FmtArg& a = *it++;
    switch (verb) {
      // These verbs print alike, because the kind of the argument decides the text; checking that
      // %d gets an integer is left to FormatProblem. Arguments left over at the end are ignored.
      case 's': case 'v': case 'w': case 'd':
        out += plainText(a);
        break;
      case 'q':
        out += Quote(plainText(a));
        break;
      case 'x':
        out += hexText(a);
        break;
      default:
        out += "%!";
        out.push_back(verb);
        out.push_back('(');
        out += plainText(a);
        out.push_back(')');
    }
  }
  return out;
}

}  // namespace brev::util
