// The reference for run's masker: the straightforward scan that compares every string at every position,
// rescanning what it holds on every write, and hides the union of all the occurrences it finds. What it
// writes for a given split of the output is what the masker must write; the unit tests and the masker's
// fuzz target compare the two.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brev::testutil {

struct referenceMasker {
  std::string_view replacement;
  std::size_t shortestHidden;  // the shortest beginning of a value that the final flush hides
  std::vector<std::string> values;
  std::size_t longest = 0;  // the longest value's length
  std::string held;
  std::size_t covered = 0;  // how many of held's first bytes were replaced already
  std::string out;

  referenceMasker(std::string_view replacement, std::size_t shortestHidden, const std::vector<std::string>& strings)
      : replacement(replacement), shortestHidden(shortestHidden) {
    for (const std::string& s : strings) {
      if (!s.empty()) values.push_back(s);
      longest = std::max(longest, s.size());
    }
  }
  void write(std::string_view p) {
    held.append(p);
    emit(false);
  }
  void flush() { emit(true); }

  // Whether held holds v at p. Byte by byte on plain pointers, stopping at the first byte that differs: a
  // memcmp under AddressSanitizer checks the whole length first, and checked containers in a debug build
  // make the loops over every position slow.
  bool occursAt(std::size_t p, const std::string& v) const {
    if (held.size() - p < v.size()) return false;
    const char* h = held.data() + p;
    const char* w = v.data();
    for (std::size_t k = 0, n = v.size(); k < n; ++k) {
      if (h[k] != w[k]) return false;
    }
    return true;
  }
  // Whether the rest of held from p on is the beginning of a longer value.
  bool beginsLonger(std::size_t p) const {
    const char* h = held.data() + p;
    std::size_t rest = held.size() - p;
    for (const std::string& v : values) {
      if (v.size() <= rest) continue;
      std::size_t k = 0;
      while (k < rest && h[k] == v[k]) ++k;
      if (k == rest) return true;
    }
    return false;
  }

  void emit(bool final) {
    const std::size_t n = held.size();
    // The first position whose rest may still become a value is held back, with everything after it (a
    // rest as long as the longest value begins none).
    std::size_t hold = n + 1 > longest ? n + 1 - longest : 0;
    while (hold < n && !beginsLonger(hold)) ++hold;
    std::size_t stop = final ? n : hold;
    // Every occurrence that begins before stop, in the order of their first bytes; at the end, a held
    // beginning long enough to give most of a value away counts as one (and holds every later one).
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    for (std::size_t p = 0; p < stop; ++p) {
      if (final && p == hold && n - hold >= shortestHidden) {
        spans.emplace_back(hold, n);
        break;
      }
      for (const std::string& v : values) {
        if (occursAt(p, v)) spans.emplace_back(p, p + v.size());
      }
    }
    // One replacement per stretch of overlapping occurrences; the stretch carried over was replaced already.
    std::size_t end = covered;
    for (auto [from, to] : spans) {
      if (from < end) {
        end = std::max(end, to);
        continue;
      }
      out.append(held, end, from - end);
      out += replacement;
      end = to;
    }
    if (end < stop) out.append(held, end, stop - end);
    covered = end > stop ? end - stop : 0;
    held.erase(0, stop);
  }
};

}  // namespace brev::testutil
