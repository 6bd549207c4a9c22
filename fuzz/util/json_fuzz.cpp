// The JSON reader against an independent one: on valid UTF-8 (where the two define the same language)
// the reader and nlohmann-json accept exactly the same texts; every accepted text can be walked whole.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/jsonread.h"
#include "util/jsonrecord.h"
#include "util/utf8.h"

using namespace brev;

namespace {

#define CHECK(cond)        \
  do {                     \
    if (!(cond)) __builtin_trap(); \
  } while (0)

// Visits every value below the cursor; returns how many there were.
std::size_t walk(util::JSONReader& in, int depth) {
  std::size_t n = 1;
  switch (in.Peek()) {
    case util::JSONKind::Object: {
      in.BeginObject();
      std::string name;
      while (in.NextMember(name)) n += walk(in, depth + 1);
      break;
    }
    case util::JSONKind::Array:
      in.BeginArray();
      while (in.NextItem()) n += walk(in, depth + 1);
      break;
    case util::JSONKind::String:
      (void)in.String();
      break;
    case util::JSONKind::Number:
      CHECK(!in.Number().empty());
      break;
    case util::JSONKind::Bool:
      (void)in.Bool();
      break;
    case util::JSONKind::Null:
      CHECK(in.Skip() == "null");
      break;
  }
  return n;
}

// Whether the text holds a \u escape of a UTF-16 surrogate: the reader takes a lone one as the
// replacement character, as the service's JSON libraries do, where nlohmann-json refuses it.
bool escapesSurrogate(std::string_view text) {
  for (std::size_t i = text.find("\\u"); i != std::string_view::npos; i = text.find("\\u", i + 1)) {
    if (i + 3 < text.size() && (text[i + 2] == 'd' || text[i + 2] == 'D') &&
        std::string_view("89abcdefABCDEF").find(text[i + 3]) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// Whether nlohmann-json stops at a number too large for a double. JSON's grammar has no such limit and
// the reader checks the grammar only, so there the two cannot be compared.
bool overflowsDouble(std::string_view text) {
  try {
    (void)nlohmann::json::parse(text);
  } catch (const nlohmann::json::out_of_range& e) {
    return e.id == 406;
  } catch (const nlohmann::json::exception&) {
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  bool ours = util::ValidJSON(text).has_value();
  // The reader refuses nesting deeper than 10000 levels; shorter texts cannot reach that. nlohmann-json
  // takes a NUL byte for the end of its input, so texts holding one are left out of the comparison.
  bool comparable = size < 10000 && util::ValidUTF8(text) && !escapesSurrogate(text) &&
                    text.find('\0') == std::string_view::npos;
  if (comparable && ours != nlohmann::json::accept(text)) CHECK(ours && overflowsDouble(text));
  if (!ours) return 0;
  util::JSONReader in(text);
  CHECK(walk(in, 0) >= 1);
  // Raw values keep their bytes; a compact rewrite of the value is itself valid JSON.
  auto raw = util::DecodeJSON<util::RawJSON>(text);
  CHECK(raw.has_value());
  auto again = util::EncodeJSON(*raw);
  CHECK(again.has_value() && util::ValidJSON(*again).has_value());
  return 0;
}
