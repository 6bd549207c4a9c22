// The forms under which a handed-over value is hidden, from any value: every form is a non-empty piece of
// the value (the value itself first), every line form and key-value form at least 8 bytes long, and
// keyValueOf answers with a non-empty part of the line it was given.
#include <cstdint>
#include <string_view>


#include "../e2ee/fuzz_util.h"
#include "cli/vault/maskforms.h"

using namespace brev;

namespace {

bool within(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view value(reinterpret_cast<const char*>(data), size);
  auto forms = cli::maskForms(value);
  BREV_FUZZ_CHECK(!forms.empty() && std::string_view(forms.front()) == value);
  for (std::size_t i = 1; i < forms.size(); ++i) {
    BREV_FUZZ_CHECK(forms[i].size() >= cli::kShortestLineForm && value.find(forms[i]) != std::string_view::npos);
  }
  for (const auto& f : cli::maskKeyValueForms(value)) {
    BREV_FUZZ_CHECK(f.size() >= cli::kShortestLineForm && value.find(f) != std::string_view::npos);
  }
  for (std::size_t at = 0; at <= value.size();) {
    std::size_t nl = value.find('\n', at);
    std::string_view line = value.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    if (auto v = cli::keyValueOf(line)) BREV_FUZZ_CHECK(!v->empty() && within(*v, line));
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return 0;
}
