// JSON reading: a syntax check of a whole text, and a cursor that walks a checked text value by value and
// can hand out the exact bytes of any value (raw members that must survive byte for byte).
//
// The typed reading of records on top of this (lenient and strict member matching) is in util/jsonrecord.h.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/secret.h"

namespace brev::util {

// Whether data is exactly one JSON value with nothing but white space around it. The errors read like
// "invalid character 'x' looking for beginning of value", "invalid character 'x' after top-level value"
// and "unexpected end of JSON input".
Status ValidJSON(std::string_view data);

enum class JSONKind { Null, Bool, Number, String, Array, Object };

// The word for a kind in messages: "null", "bool", "number", "string", "array", "object".
std::string_view JSONKindName(JSONKind kind);

// Decodes the text of a JSON string literal, quotes included (escapes resolved; a lone surrogate or a byte
// that is not UTF-8 becomes U+FFFD). The literal must be well formed.
std::string JSONUnquote(std::string_view literal);
// The same, decoded straight into a wiping buffer (whose earlier text it replaces).
void JSONUnquote(std::string_view literal, SecretString& out);

// A cursor over a text that ValidJSON accepted. Every read expects the value kind that Peek reported; on a
// text that was not checked the results are unspecified (but memory safe).
class JSONReader {
 public:
  explicit JSONReader(std::string_view data) : data_(data) {}

  // The kind of the value at the cursor.
  JSONKind Peek();
  // Passes over the value at the cursor and returns its exact bytes.
  std::string_view Skip();
  // The value at the cursor as decoded text (a string value).
  std::string String();
  // The same, decoded straight into a wiping buffer: a secret text is never held in a plain string.
  void String(SecretString& out);
  // The literal of a number value, as written.
  std::string_view Number();
  // A true or false value.
  bool Bool();
  // Objects: BeginObject, then `while (NextMember(name)) { read or Skip the value }`. NextMember consumes the
  // closing brace when it returns false.
  void BeginObject() { open(); }
  bool NextMember(std::string& name);
  // Arrays: BeginArray, then `while (NextItem()) { read or Skip the item }`.
  void BeginArray() { open(); }
  bool NextItem() { return next(']'); }

 private:
  void space();
  void open();            // passes over the opening brace or bracket
  bool next(char close);  // to the next element, or past the closing brace or bracket
  char at() const { return pos_ < data_.size() ? data_[pos_] : '\0'; }
  void advance() {
    if (pos_ < data_.size()) ++pos_;
  }
  std::string_view data_;
  std::size_t pos_ = 0;
};

}  // namespace brev::util
