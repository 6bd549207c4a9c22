// The reference for run's masker: the straightforward scan that compares every string (longest first) at
// every position, rescanning what it holds on every write. What it writes for a given split of the output
// is what the masker must write; the unit tests and the masker's fuzz target compare the two.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace brev::testutil {

struct referenceMasker {
  std::string_view replacement;
  std::size_t shortestHidden;  // the shortest beginning of a value that the final flush hides
  std::vector<std::string> values;  // longest first
  std::string held;
  std::string out;

  referenceMasker(std::string_view replacement, std::size_t shortestHidden, const std::vector<std::string>& strings)
      : replacement(replacement), shortestHidden(shortestHidden) {
    for (const std::string& s : strings) {
      if (!s.empty()) values.push_back(s);
    }
    std::stable_sort(values.begin(), values.end(), [](const std::string& a, const std::string& b) {
      return a.size() > b.size();
    });
  }
  void write(std::string_view p) {
    held.append(p);
    emit(false);
  }
  void flush() { emit(true); }
  void emit(bool final) {
    std::size_t i = 0;
    while (i < held.size()) {
      std::string_view rest = std::string_view(held).substr(i);
      bool startsLonger = std::any_of(values.begin(), values.end(), [&](const std::string& v) {
        return v.size() > rest.size() && v.starts_with(rest);
      });
      if (startsLonger && !final) break;
      // At the end, the beginning of a value long enough to give most of it away is hidden.
      if (startsLonger && rest.size() >= shortestHidden) {
        out += replacement;
        i = held.size();
        break;
      }
      auto hit = std::find_if(values.begin(), values.end(), [&](const std::string& v) { return rest.starts_with(v); });
      if (hit != values.end()) {
        out += replacement;
        i += hit->size();
      } else {
        out += held[i];
        i += 1;
      }
    }
    held.erase(0, i);
  }
};

}  // namespace brev::testutil
