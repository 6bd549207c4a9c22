/*
 * Holds the table of language codes and derives from it the list, the membership test and the two
 * joined texts. The other functions go through Supported(), which filters the table once, on first
 * call, and hands out the same vector afterwards.
 */
#include "languages/languages.h"

#include <array>

namespace brev::languages {

namespace {

struct Language {
  std::string_view code;
  // A row set to false stays in the table but disappears from the list, the check and both texts.
  bool offered;
};

constexpr std::array<Language, 32> kTable{{
    {"en", true},      {"de", true},      {"fr", true}, {"es", true}, {"it", true}, {"nl", true},
    {"pl", true},      {"pt-BR", true},   {"sv", true}, {"da", true}, {"nb", true}, {"fi", true},
    {"cs", true},      {"sk", true},      {"hu", true}, {"ro", true}, {"hr", true}, {"el", true},
    {"tr", true},      {"uk", true},      {"ca", true}, {"pt-PT", true}, {"ja", true}, {"ko", true},
    {"zh-Hans", true}, {"zh-Hant", true}, {"id", true}, {"vi", true}, {"ar", true}, {"he", true},
    {"bg", true},      {"ru", true},
}};

}  // namespace

const std::vector<std::string>& Supported() {
  static const std::vector<std::string> codes = [] {
    std::vector<std::string> v;
    for (const auto& l : kTable) {
      if (l.offered) v.emplace_back(l.code);
    }
    return v;
  }();
  return codes;
}

bool IsSupported(std::string_view code) {
  for (const auto& c : Supported()) {
    if (c == code) return true;
  }
  return false;
}

std::string OneOf() {
  const auto& codes = Supported();
  if (codes.empty()) return {};
  if (codes.size() == 1) return codes.front();
  std::string out;
  // Stops before the last code, which follows " or " instead of a comma: en, de, fr gives "en, de
  // or fr".
  for (std::size_t i = 0; i + 1 < codes.size(); ++i) {
    if (i > 0) out += ", ";
    out += codes[i];
  }
  out += " or ";
  out += codes.back();
  return out;
}

std::string Usage() {
  std::string out;
  for (const auto& c : Supported()) {
    if (!out.empty()) out += "|";
    out += c;
  }
  return out;
}

}  // namespace brev::languages
