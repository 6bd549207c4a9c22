/*
 * Reads and writes records from tables of field descriptions. ReadJSONRecord walks an object,
 * matches member names to table entries and lets the entry's reader fill the record;
 * WriteJSONRecord goes through the table in order and appends text. The read helpers convert one
 * value each and set their output only once it is accepted. The reading context carries the
 * outermost record's name and the dotted path to the current field, so that an error can say where
 * it arose.
 */
#include "util/jsonrecord.h"

#include <algorithm>
#include <cmath>

#include "util/encoding.h"
#include "util/format.h"
#include "util/json.h"
#include "util/utf8.h"

namespace brev::util {

namespace {

// The form in which two member names compare without regard to letter case: ASCII letters upper-cased, and
// the two non-ASCII letters whose case folding reaches ASCII (the Kelvin sign and the long s) mapped there.
std::string foldName(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c));
      ++i;
      continue;
    }
    auto [rune, width] = DecodeRune(s.substr(i));
    if (rune == 0x212A) {
      out.push_back('K');
    } else if (rune == 0x17F) {
      out.push_back('S');
    } else {
      out.append(s.substr(i, width));
    }
    i += std::max<std::size_t>(width, 1);
  }
  return out;
}

// An exact match anywhere in the table goes before one without regard to case: with fields ID and
// id, the member id reaches the second. Among folded matches the first in the table wins; null
// means no match.
const JSONField* findField(const JSONRecordDesc& desc, std::string_view name) {
  for (const auto& f : desc.fields) {
    if (f.name == name) return &f;
  }
  std::string folded = foldName(name);
  for (const auto& f : desc.fields) {
    if (foldName(f.name) == folded) return &f;
  }
  return nullptr;
}

// Record Job with path spec.size gives "field Job.spec.size"; without a path it is "record Job",
// and outside a record "value".
std::string target(const JSONReadContext& ctx) {
  if (ctx.record.empty()) return "value";
  if (ctx.path.empty()) return "record " + ctx.record;
  return "field " + ctx.record + "." + ctx.path;
}

Status typeError(std::string_view value, std::string_view type, const JSONReadContext& ctx) {
  return Fail(Sprintf("json: cannot unmarshal %s into %s of type %s", value, target(ctx), type));
}

}  // namespace

namespace jsondetail {

// Passes over the value as well as reporting its kind, so the cursor ends behind it. A null comes
// here too, since the readers below take only their own kind.
Status mismatch(JSONReader& in, std::string_view type, JSONReadContext& ctx) {
  JSONKind kind = in.Peek();
  in.Skip();
  return typeError(JSONKindName(kind), type, ctx);
}

Status readString(JSONReader& in, std::string& out, JSONReadContext& ctx) {
  if (in.Peek() != JSONKind::String) return mismatch(in, "string", ctx);
  out = in.String();
  return {};
}

Status readBool(JSONReader& in, bool& out, JSONReadContext& ctx) {
  if (in.Peek() != JSONKind::Bool) return mismatch(in, "bool", ctx);
  out = in.Bool();
  return {};
}

// The whole literal must be an integer from min to max: 1.0 and 1e3 are refused because parsing
// stops before their end, and 300 with a max of 255 fails the range test. A literal beyond 64 bits
// fails through ec.
Status readInteger(JSONReader& in, std::int64_t min, std::int64_t max, std::int64_t& out, std::string_view type,
                   JSONReadContext& ctx) {
  if (in.Peek() != JSONKind::Number) return mismatch(in, type, ctx);
  std::string_view lit = in.Number();
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), v);
  if (ec != std::errc() || end != lit.data() + lit.size() || v < min || v > max) {
    return typeError(Sprintf("number %s", lit), type, ctx);
  }
  out = v;
  return {};
}

Status readFloat(JSONReader& in, bool single, double& out, JSONReadContext& ctx) {
  std::string_view type = single ? "float32" : "float64";
  if (in.Peek() != JSONKind::Number) return mismatch(in, type, ctx);
  std::string_view lit = in.Number();
  const char* first = lit.data();
  const char* last = lit.data() + lit.size();
  double v = 0;
  std::errc ec;
  // Parsed directly as a float so that the value is rounded once, not first to double and then
  // again.
  if (single) {
    float f = 0;
    ec = std::from_chars(first, last, f).ec;
    v = f;
  } else {
    ec = std::from_chars(first, last, v).ec;
  }
  if (ec == std::errc::result_out_of_range) {
    // Too small to hold rounds to zero; too large to hold is refused.
    double wide = 0;
    std::from_chars(first, last, wide);
    if (std::fabs(wide) >= 1 || std::isinf(wide)) return typeError(Sprintf("number %s", lit), type, ctx);
    v = lit.starts_with('-') ? -0.0 : 0.0;
  } else if (ec != std::errc()) {
    return typeError(Sprintf("number %s", lit), type, ctx);
  }
  out = v;
  return {};
}

Status readTime(JSONReader& in, Time& out, JSONReadContext& /*ctx*/) {
  if (in.Peek() != JSONKind::String) {
    in.Skip();
    return Fail(std::string("Time.UnmarshalJSON: input is not a JSON string"));
  }
  std::string_view lit = in.Skip();
  auto t = ParseRFC3339(JSONUnquote(lit));
  if (!t) return Fail(Sprintf("parsing time %s: not an RFC 3339 date and time", lit));
  out = *t;
  return {};
}

Status readBytes(JSONReader& in, ByteVector& out, JSONReadContext& ctx) {
  if (in.Peek() != JSONKind::String) return mismatch(in, "[]byte", ctx);
  // Escapes are resolved before the base64, since JSON may write its / as \/.
  auto decoded = Base64Decode(in.String(), B64::Std);
  if (!decoded) return Fail(Sprintf("json: illegal base64 data in %s", target(ctx)));
  out = std::move(*decoded);
  return {};
}

Status readSecretString(JSONReader& in, SecretString& out, JSONReadContext& ctx) {
  if (in.Peek() != JSONKind::String) return mismatch(in, "string", ctx);
  in.String(out);
  return {};
}

Status readSecretBytes(JSONReader& in, SecretBytes& out, JSONReadContext& ctx) {
  if (in.Peek() != JSONKind::String) return mismatch(in, "[]byte", ctx);
  // The base64 text reveals as much as the bytes, so it too is held in a wiping buffer and decoded
  // straight into another.
  SecretString text;
  in.String(text);
  auto decoded = Base64Decode<SecretBytes>(text, B64::Std);
  if (!decoded) return Fail(Sprintf("json: illegal base64 data in %s", target(ctx)));
  out = std::move(*decoded);
  return {};
}

Status writeString(JSONOut& out, std::string_view s) {
  AppendJSONQuoted(out, s);
  return {};
}

// Fixed form from 1e-6 up to but not including 1e21, and for zero: 1e-6 gives 0.000001, 1e21 gives
// 1e+21. NaN and the infinities fail because JSON has no form for them.
Result<std::string> floatText(double v, bool single) {
  if (std::isnan(v)) return Fail(std::string("json: unsupported value: NaN"));
  if (std::isinf(v))
    return Fail(std::string(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf"));
  // Shortest text that reads back to the same value; exponent form only for very small or large values.
  double a = std::fabs(v);
  bool exp = false;
  if (a != 0) {
    if (single) {
      float af = static_cast<float>(a);
      // Compared as float: 1e-6F lies slightly below the double 1e-6 and would otherwise get the
      // exponent form.
      exp = af < 1e-6F || af >= 1e21F;
    } else {
      exp = a < 1e-6 || a >= 1e21;
    }
  }
  char buf[64];
  auto fmt = exp ? std::chars_format::scientific : std::chars_format::fixed;
  auto res = single ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), fmt)
                    : std::to_chars(buf, buf + sizeof buf, v, fmt);
  std::string text(buf, res.ptr);
  if (exp) {
    // e-07 is written e-7
    std::size_t n = text.size();
    // 1.5e-07 has n = 7, so index 5 holds the zero that goes; 1e-10 has a 1 in that place and
    // stays. Positive exponents start at 21 and have two digits already.
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') text.erase(n - 2, 1);
  }
  return text;
}

Status writeFloat(JSONOut& out, double v, bool single) {
  auto text = floatText(v, single);
  if (!text) return Fail(text.error());
  out += *text;
  return {};
}

Status writeTime(JSONOut& out, const Time& t) {
  auto text = FormatRFC3339Nano(t);
  if (!text) return Fail(std::string("Time.MarshalJSON: year outside of range [0,9999]"));
  out.push_back('"');
  out += *text;
  out.push_back('"');
  return {};
}

// Base64 text holds no character that needs escaping, so the quotes go straight around it; the
// encoded copy is a wiping one.
Status writeBytes(JSONOut& out, std::span<const std::uint8_t> b) {
  out.push_back('"');
  out += Base64Encode<SecretString>(b, B64::Std);
  out.push_back('"');
  return {};
}

Status writeMarshaled(JSONOut& out, Result<std::string> marshaled) {
  if (!marshaled) return Fail(Error::Wrapf("json: error calling MarshalJSON", marshaled.error()));
  return writeRaw(out, *marshaled);
}

// Checks the whole text before appending, so a refused value leaves out unchanged and the loop can
// rely on closed strings. Empty text stands for null. Numbers keep their spelling: 1.0 stays 1.0.
Status writeRaw(JSONOut& out, std::string_view v) {
  if (v.empty()) v = "null";
  if (auto st = ValidJSON(v); !st) return Fail(Error::Wrapf("json: error calling MarshalJSON", st.error()));
  // What a member writes for itself (a raw value kept as received, for one) is made compact like the rest:
  // white space between tokens dropped, and "<", ">", "&", U+2028 and U+2029 inside strings escaped.
  static constexpr char hex[] = "0123456789abcdef";
  out.reserve(out.size() + v.size());
  bool inString = false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (!inString) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c == '"') inString = true;
      out.push_back(c);
      continue;
    }
    if (c == '\\') {
      // Copied together with the next byte, so an escaped quote does not end the string and
      // existing escapes stay as they are.
      out.push_back(c);
      if (i + 1 < v.size()) out.push_back(v[++i]);
      continue;
    }
    if (c == '"') {
      inString = false;
    } else if (c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out.push_back(hex[static_cast<unsigned char>(c) >> 4]);
      out.push_back(hex[c & 15]);
      continue;
    } else if (c == '\xe2' && i + 2 < v.size() && v[i + 1] == '\x80' && (v[i + 2] == '\xa8' || v[i + 2] == '\xa9')) {
      out += v[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out.push_back(c);
  }
  return {};
}

}  // namespace jsondetail

// record must point to the type that desc describes. Fields without a member keep what they held,
// a member that comes twice is read twice into the same field, and a failure leaves the fields
// read so far in place.
Status ReadJSONRecord(const JSONRecordDesc& desc, void* record, JSONReader& in, JSONReadContext& ctx) {
  if (in.Peek() != JSONKind::Object) return jsondetail::mismatch(in, desc.name, ctx);
  // Only the outermost call names the record and clears the name; nested records extend the path
  // instead.
  bool outer = ctx.record.empty();
  if (outer) ctx.record = desc.name;
  std::string parent = ctx.path;
  std::vector<std::string> seen;  // names met, for the strict check
  Status result;
  std::string name;
  in.BeginObject();
  while (in.NextMember(name)) {
    const JSONField* f = findField(desc, name);
    if (f == nullptr) {
      if (ctx.options.strict) {
        result = Fail(Sprintf("json: unknown field %q", name));
        // Leaves the loop instead of returning, so that path and record name are restored below.
        break;
      }
      in.Skip();
      continue;
    }
    // Kept for the check after the loop: with a field called name, the member Name is read first
    // and refused at the end.
    if (ctx.options.strict) seen.push_back(name);
    ctx.path = parent.empty() ? std::string(f->name) : parent + "." + std::string(f->name);
    result = f->read(record, in, ctx);
    if (!result) break;
  }
  ctx.path = parent;
  if (outer) ctx.record.clear();
  if (!result) return result;
  if (ctx.options.strict) {
    // A name that matched only without regard to case is refused too; the first such name in byte order.
    std::sort(seen.begin(), seen.end());
    for (const auto& n : seen) {
      bool exact = std::any_of(desc.fields.begin(), desc.fields.end(), [&](const JSONField& f) { return f.name == n; });
      if (!exact) return Fail(Sprintf("json: unknown field %q", n));
    }
  }
  return {};
}

// Members come in table order. held() is asked only for Optional and OmitEmpty fields; others are
// written whatever they hold. On a failure out keeps the text written so far.
Status WriteJSONRecord(const JSONRecordDesc& desc, const void* record, JSONOut& out) {
  out.push_back('{');
  bool first = true;
  for (const auto& f : desc.fields) {
    if ((f.presence == JSONPresence::Optional || f.presence == JSONPresence::OmitEmpty) && !f.held(record)) continue;
    if (!first) out.push_back(',');
    first = false;
    out += JSONQuote(f.name);
    out.push_back(':');
    if (auto st = f.write(record, out); !st) return st;
  }
  out.push_back('}');
  return {};
}

}  // namespace brev::util
