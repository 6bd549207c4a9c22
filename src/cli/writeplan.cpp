/*
 * Brings a raw JSON expiry to one text form, so that two spellings of the same instant compare
 * equal.
 */
#include "cli/writeplan.h"

#include "util/format.h"
#include "util/jsonread.h"
#include "util/timeutil.h"

namespace brev::cli {

util::Result<std::string> expiryNormal(const util::RawJSON& raw) {
  if (raw.bytes.empty()) return std::string("absent");
  if (raw.bytes == "null") return std::string("null");
  // Checked before the reader is used, so broken JSON gives an error.
  if (!util::ValidJSON(raw.bytes)) return util::Fail(std::string("invalid expiry"));
  util::JSONReader r(raw.bytes);
  if (r.Peek() != util::JSONKind::String) return util::Fail(std::string("invalid expiry"));
  std::string text = r.String();
  auto t = util::ParseRFC3339(text);
  if (!t) return util::Fail(util::Sprintf("parsing time %q: not an RFC 3339 time", text));
  // For example, a time of 12:00:00.50+02:00 becomes 10:00:00.5Z.
  auto normal = util::FormatRFC3339Nano(t->UTC());
  if (!normal) return util::Fail(util::Sprintf("parsing time %q: year outside 0 to 9999", text));
  return *normal;
}

}  // namespace brev::cli
