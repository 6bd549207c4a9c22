#include "cli/vault/maskforms.h"

#include "util/strings.h"

namespace brev::cli {

namespace {

// The lines of s split at "\n" (a final empty line included, as a split does).
template <class F>
void forEachLine(std::string_view s, F&& f) {
  for (;;) {
    std::size_t nl = s.find('\n');
    f(s.substr(0, nl));
    if (nl == std::string_view::npos) return;
    s.remove_prefix(nl + 1);
  }
}

// A value in matching double or single quotes without them.
std::string_view unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    return v.substr(1, v.size() - 2);
  }
  return v;
}

// The value of a JSON member line whose key is quoted: what follows the key's colon.
std::optional<std::string_view> jsonMemberValue(std::string_view s) {
  std::size_t close = s.find('"', 1);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view after = util::TrimSpace(s.substr(close + 1));
  if (!after.starts_with(':')) return std::nullopt;
  std::string_view v = util::TrimSpace(after.substr(1));
  if (v.ends_with(',')) v.remove_suffix(1);
  return v;
}

// The value of an assignment: what follows the first "=" after a name free of blanks.
std::optional<std::string_view> assignmentValue(std::string_view s) {
  std::size_t eq = s.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view key = util::TrimSpace(s.substr(0, eq));
  if (key.empty() || key.find_first_of(" \t") != std::string_view::npos) return std::nullopt;
  return s.substr(eq + 1);
}

}  // namespace

std::vector<util::SecretString> maskForms(std::string_view value) {
  std::vector<util::SecretString> forms;
  forms.emplace_back(value);
  if (value.find('\n') == std::string_view::npos) return forms;
  forEachLine(value, [&](std::string_view line) {
    std::string_view t = util::TrimSpace(line);
    if (t.size() >= kShortestLineForm && !t.starts_with("-----")) forms.emplace_back(t);
  });
  return forms;
}

std::vector<util::SecretString> maskKeyValueForms(std::string_view value) {
  std::vector<util::SecretString> forms;
  forEachLine(value, [&](std::string_view line) {
    if (auto v = keyValueOf(line); v && v->size() >= kShortestLineForm) forms.emplace_back(*v);
  });
  return forms;
}

std::optional<std::string_view> keyValueOf(std::string_view line) {
  std::string_view s = util::TrimSpace(line);
  if (s.size() >= 7 && s.starts_with("export ")) s.remove_prefix(7);
  std::optional<std::string_view> v = s.starts_with('"') ? jsonMemberValue(s) : assignmentValue(s);
  if (!v) return std::nullopt;
  std::string_view value = unquote(util::TrimSpace(*v));
  if (value.empty()) return std::nullopt;
  return value;
}

}  // namespace brev::cli
