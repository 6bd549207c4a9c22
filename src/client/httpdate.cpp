// HTTP dates: "Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT" and
// "Sun Nov  6 08:49:37 1994", tried in that order.
#include <array>
#include <cctype>
#include <cstdio>
#include <optional>
#include <string_view>

#include "client/client.h"

namespace brev::client {

namespace {

constexpr std::array<std::string_view, 7> kDays{"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday",
                                                "Saturday"};
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A small cursor over the text; every step fails the whole parse when the text does not fit.
struct Scan {
  std::string_view s;
  std::size_t i = 0;
  bool ok = true;

  void lit(std::string_view l) {
    if (ok && s.substr(i, l.size()) == l) {
      i += l.size();
    } else {
      ok = false;
    }
  }
  // Exactly n digits.
  int num(int n) {
    int v = 0;
    for (int k = 0; k < n; ++k) {
      if (!ok || i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) {
        ok = false;
        return 0;
      }
      v = v * 10 + (s[i++] - '0');
    }
    return v;
  }
  // A day of the month as two digits or a space and one digit.
  int paddedDay() {
    if (ok && i < s.size() && s[i] == ' ') {
      ++i;
      return num(1);
    }
    return num(2);
  }
  int month() {
    for (std::size_t m = 0; m < kMonths.size(); ++m) {
      if (s.substr(i, 3) == kMonths[m]) {
        i += 3;
        return static_cast<int>(m) + 1;
      }
    }
    ok = false;
    return 0;
  }
  void shortDay() {
    for (auto d : kDays) {
      if (s.substr(i, 3) == d.substr(0, 3)) {
        i += 3;
        return;
      }
    }
    ok = false;
  }
  void longDay() {
    for (auto d : kDays) {
      if (s.substr(i, d.size()) == d) {
        i += d.size();
        return;
      }
    }
    ok = false;
  }
  bool done() const { return ok && i == s.size(); }
};

// The date as a time, when it is one (the day must exist in its month).
std::optional<util::Time> make(int y, int mo, int d, int h, int mi, int sec) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", y, mo, d, h, mi, sec);
  return util::ParseRFC3339(buf);
}

std::optional<util::Time> clock(Scan& sc, int y, int mo, int d) {
  int h = sc.num(2);
  sc.lit(":");
  int mi = sc.num(2);
  sc.lit(":");
  int sec = sc.num(2);
  if (!sc.ok) return std::nullopt;
  return make(y, mo, d, h, mi, sec);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<util::Time> imfFixdate(std::string_view s) {
  Scan sc{s};
  sc.shortDay();
  sc.lit(", ");
  int d = sc.num(2);
  sc.lit(" ");
  int mo = sc.month();
  sc.lit(" ");
  int y = sc.num(4);
  sc.lit(" ");
  auto t = clock(sc, y, mo, d);
  sc.lit(" GMT");
  return sc.done() ? t : std::nullopt;
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; a two-digit year from 69 on is 19xx, below it 20xx.
std::optional<util::Time> rfc850(std::string_view s) {
  Scan sc{s};
  sc.longDay();
  sc.lit(", ");
  int d = sc.num(2);
  sc.lit("-");
  int mo = sc.month();
  sc.lit("-");
  int yy = sc.num(2);
  sc.lit(" ");
  auto t = clock(sc, yy >= 69 ? 1900 + yy : 2000 + yy, mo, d);
  sc.lit(" GMT");
  return sc.done() ? t : std::nullopt;
}

// "Sun Nov  6 08:49:37 1994"
std::optional<util::Time> asctime(std::string_view s) {
  Scan sc{s};
  sc.shortDay();
  sc.lit(" ");
  int mo = sc.month();
  sc.lit(" ");
  int d = sc.paddedDay();
  sc.lit(" ");
  int h = sc.num(2);
  sc.lit(":");
  int mi = sc.num(2);
  sc.lit(":");
  int sec = sc.num(2);
  sc.lit(" ");
  int y = sc.num(4);
  if (!sc.done()) return std::nullopt;
  return make(y, mo, d, h, mi, sec);
}

}  // namespace

std::optional<util::Time> ParseHTTPDate(std::string_view s) {
  if (auto t = imfFixdate(s)) return t;
  if (auto t = rfc850(s)) return t;
  return asctime(s);
}

}  // namespace brev::client
