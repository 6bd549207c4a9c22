/*
 * Checks JSON syntax and then reads the checked text in place. The checker walks the text once
 * with an explicit stack of open containers and stops at the first offending byte. The cursor
 * relies on that check: it tells a value's kind from its first byte, finds its end by counting
 * brackets outside strings, and hands out views into the caller's text, which must outlive them.
 * Strings are decoded in a separate step from the literal that skipping returns.
 */
#include "util/jsonread.h"

#include <vector>

#include "util/encoding.h"
#include "util/format.h"
#include "util/utf8.h"

namespace brev::util {

namespace {

// Containers may nest this deep; deeper texts are refused.
constexpr std::size_t kMaxDepth = 10000;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string quoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string q = Quote(std::string_view(&c, 1));
  // The quoted text without its double quotes, between single ones.
  std::string out(1, '\'');
  if (q.size() >= 2) out.append(q, 1, q.size() - 2);
  out.push_back('\'');
  return out;
}

// The syntax check, without recursion so that deep nesting cannot exhaust the stack.
struct Checker {
  std::string_view s;
  // The next byte to examine. A failing check leaves it on the offending byte, since fail() names
  // s[i].
  std::size_t i = 0;

  bool eof() const { return i >= s.size(); }
  void space() {
    while (!eof() && isSpace(s[i])) ++i;
  }
  Status fail(std::string_view context) const {
    if (eof()) return Fail(std::string("unexpected end of JSON input"));
    return Fail("invalid character " + quoteChar(s[i]) + " " + std::string(context));
  }

  // Expects i on the opening quote and leaves it just past the closing one. Bytes from 0x80 up
  // pass unexamined and surrogate escapes need not pair up; unquoteInto replaces what does not
  // decode.
  Status string() {
    ++i;  // opening quote
    while (!eof()) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == '"') {
        ++i;
        return {};
      }
      if (c < 0x20) return fail("in string literal");
      if (c == '\\') {
        ++i;
        if (eof()) break;
        char e = s[i];
        if (e == 'u') {
          ++i;
          for (int k = 0; k < 4; ++k, ++i) {
            if (eof() || HexDigit(s[i]) < 0) return fail("in \\u hexadecimal character escape");
          }
          continue;
        }
        if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') {
          return fail("in string escape code");
        }
      }
      ++i;
    }
    return fail("");
  }

  // Expects i on a minus sign or a digit. A leading zero ends the integer part: in 01 the number
  // is 0, and run() then refuses the 1 as a byte after the value.
  Status number() {
    if (s[i] == '-') {
      ++i;
      if (eof() || !isDigit(s[i])) return fail("in numeric literal");
    }
    if (s[i] == '0') {
      ++i;
    } else {
      while (!eof() && isDigit(s[i])) ++i;
    }
    if (!eof() && s[i] == '.') {
      ++i;
      if (eof() || !isDigit(s[i])) return fail("after decimal point in numeric literal");
      while (!eof() && isDigit(s[i])) ++i;
    }
    if (!eof() && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      if (!eof() && (s[i] == '+' || s[i] == '-')) ++i;
      if (eof() || !isDigit(s[i])) return fail("in exponent of numeric literal");
      while (!eof() && isDigit(s[i])) ++i;
    }
    return {};
  }

  // Stops at the first difference: trie fails on its i, "in literal true (expecting 'u')", while
  // tru reports the end of the input.
  Status literal(std::string_view word) {
    for (std::size_t k = 0; k < word.size(); ++k, ++i) {
      if (eof() || s[i] != word[k]) {
        return fail(Sprintf("in literal %s (expecting %s)", word, quoteChar(word[k])));
      }
    }
    return {};
  }

  // After an object's opening brace or a comma: the member's key and its colon.
  Status key() {
    space();
    if (eof() || s[i] != '"') return fail("looking for beginning of object key string");
    if (auto st = string(); !st) return st;
    space();
    if (eof() || s[i] != ':') return fail("after object key");
    ++i;
    return {};
  }

  // Alternates between expecting a value and dealing with what follows one. For {"a":[1]} the
  // stack grows to { and [, the 1 completes a value, ] and } pop the two in turn, and with the
  // stack empty only white space may follow.
  Status run() {
    std::vector<char> stack;
    for (;;) {
      // A value is expected here.
      space();
      if (eof()) return fail("");
      char c = s[i];
      Status st;
      if (c == '{' || c == '[') {
        // Tested before the empty-container case, so the 10001st level is refused even when it is
        // [] or {}.
        if (stack.size() >= kMaxDepth) return Fail(std::string("exceeded max depth"));
        ++i;
        space();
        char close = c == '{' ? '}' : ']';
        if (!eof() && s[i] == close) {
          ++i;
        } else {
          stack.push_back(c);
          if (c == '{') {
            if (st = key(); !st) return st;
          }
          continue;
        }
      } else if (c == '"') {
        st = string();
      } else if (c == '-' || isDigit(c)) {
        st = number();
      } else if (c == 't') {
        st = literal("true");
      } else if (c == 'f') {
        st = literal("false");
      } else if (c == 'n') {
        st = literal("null");
      } else {
        return fail("looking for beginning of value");
      }
      if (!st) return st;
      // After a complete value: close containers or move to the next element.
      for (;;) {
        space();
        if (stack.empty()) {
          if (!eof()) return fail("after top-level value");
          return {};
        }
        if (eof()) return fail("");
        char top = stack.back();
        if (s[i] == ',') {
          ++i;
          if (top == '{') {
            if (st = key(); !st) return st;
          }
          // Back to expecting a value, so the ] in [1,] is refused there; after an object's comma,
          // key() has already refused a closing brace.
          break;
        }
        if (s[i] == (top == '{' ? '}' : ']')) {
          ++i;
          stack.pop_back();
          continue;
        }
        return fail(top == '{' ? "after object key:value pair" : "after array element");
      }
    }
  }
};

}  // namespace

Status ValidJSON(std::string_view data) { return Checker{data}.run(); }

std::string_view JSONKindName(JSONKind kind) {
  switch (kind) {
    case JSONKind::Null:
      return "null";
    case JSONKind::Bool:
      return "bool";
    case JSONKind::Number:
      return "number";
    case JSONKind::String:
      return "string";
    case JSONKind::Array:
      return "array";
    case JSONKind::Object:
      return "object";
  }
  return "value";
}

namespace {

// Decodes a string literal into out, which may be a wiping buffer: the text never passes through another.
template <class Text>
void unquoteInto(std::string_view lit, Text& out) {
  if (lit.size() >= 2) lit = lit.substr(1, lit.size() - 2);
  out.clear();
  out.reserve(lit.size());
  auto hex4 = [&](std::size_t at) -> int {
    if (at + 4 > lit.size()) return -1;
    int v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      int h = HexDigit(lit[at + k]);
      if (h < 0) return -1;
      v = v << 4 | h;
    }
    return v;
  };
  for (std::size_t i = 0; i < lit.size();) {
    unsigned char c = static_cast<unsigned char>(lit[i]);
    if (c == '\\' && i + 1 < lit.size()) {
      char e = lit[i + 1];
      i += 2;
      switch (e) {
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          int r = hex4(i);
          if (r < 0) {
            AppendRune(out, kRuneError);
            break;
          }
          i += 4;
          char32_t rune = static_cast<char32_t>(r);
          if (rune >= 0xD800 && rune < 0xDC00) {
            // A high surrogate counts only when a low one follows as the next escape.
            int lo = (i + 1 < lit.size() && lit[i] == '\\' && lit[i + 1] == 'u') ? hex4(i + 2) : -1;
            if (lo >= 0xDC00 && lo < 0xE000) {
              rune = 0x10000 + ((rune - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
              i += 6;
            } else {
              rune = kRuneError;
            }
          } else if (rune >= 0xDC00 && rune < 0xE000) {
            rune = kRuneError;
          }
          AppendRune(out, rune);
          break;
        }
        default:
          out.push_back(e);
          break;  // '"', '\\' and '/'
      }
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    auto [rune, width] = DecodeRune(lit.substr(i));
    // The width tells a broken byte from a U+FFFD that stands in the text itself, which takes
    // three bytes and is copied as it is.
    if (rune == kRuneError && width <= 1) {
      AppendRune(out, kRuneError);
      i += 1;
    } else {
      out.append(lit.substr(i, width));
      i += width;
    }
  }
}

}  // namespace

std::string JSONUnquote(std::string_view lit) {
  std::string out;
  unquoteInto(lit, out);
  return out;
}

void JSONUnquote(std::string_view lit, SecretString& out) { unquoteInto(lit, out); }

void JSONReader::space() {
  while (pos_ < data_.size() && isSpace(data_[pos_])) ++pos_;
}

// Moves past white space but not into the value, so a second call gives the same answer. Number is
// the leftover case: digits and the minus sign land there, and so does the end of the text.
JSONKind JSONReader::Peek() {
  space();
  switch (at()) {
    case '{':
      return JSONKind::Object;
    case '[':
      return JSONKind::Array;
    case '"':
      return JSONKind::String;
    case 't':
    case 'f':
      return JSONKind::Bool;
    case 'n':
      return JSONKind::Null;
    default:
      return JSONKind::Number;
  }
}

// Both bracket kinds share one depth count, which is enough because ValidJSON has matched them.
// Brackets inside strings do not count: {"a":"}"} ends at the last brace. The view starts after
// leading white space.
std::string_view JSONReader::Skip() {
  space();
  std::size_t start = pos_;
  std::size_t depth = 0;
  bool inString = false;
  while (pos_ < data_.size()) {
    char c = data_[pos_++];
    if (inString) {
      if (c == '\\') {
        // The escaped byte is passed unseen so that \" does not end the string. On an unchecked
        // text this can step beyond the end, which the clamp below takes back.
        ++pos_;
      } else if (c == '"') {
        inString = false;
        if (depth == 0) break;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth > 0) --depth;
      if (depth == 0) break;
    } else if (depth == 0) {
      // A scalar: it ends before the first byte that cannot continue it.
      while (pos_ < data_.size()) {
        char d = data_[pos_];
        if (isSpace(d) || d == ',' || d == '}' || d == ']') break;
        ++pos_;
      }
      break;
    }
  }
  if (pos_ > data_.size()) pos_ = data_.size();
  return data_.substr(start, pos_ - start);
}

std::string JSONReader::String() { return JSONUnquote(Skip()); }

void JSONReader::String(SecretString& out) { JSONUnquote(Skip(), out); }

std::string_view JSONReader::Number() { return Skip(); }

bool JSONReader::Bool() { return Skip() == "true"; }

void JSONReader::open() {
  space();
  advance();
}

// Takes the comma before an element, so the caller must have read or skipped the previous value;
// otherwise that value would pass for the next element or name. The end of the text counts as the
// closing bracket, which ends the caller's loop.
bool JSONReader::next(char close) {
  space();
  if (at() == ',') {
    advance();
    space();
  }
  if (pos_ >= data_.size() || at() == close) {
    advance();
    return false;
  }
  return true;
}

// Sets name only when a member follows, and leaves the cursor before its value. A name that occurs
// twice is handed out twice.
bool JSONReader::NextMember(std::string& name) {
  if (!next('}')) return false;
  name = String();
  space();
  advance();  // ':'
  return true;
}

}  // namespace brev::util
