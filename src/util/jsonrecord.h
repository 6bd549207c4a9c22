// JSON records: plain structs described by a table of their members (JSON name, presence rule, the member
// itself), read and written by one generic reader and writer with the program's fixed JSON rules.
//
// Reading: a member name matches exactly, or else without regard to letter case; members the record does
// not have are ignored (strict reading refuses them, and names that match only without regard to case,
// with "json: unknown field %q"); a member given twice keeps its later value; null leaves a required
// member as it is and makes an optional one absent; anything after the value is an error.
// Writing: compact; a record's members in table order, optional ones left out when absent, required ones
// that may be absent written as null; map members in byte order of their keys; what a member writes for
// itself (MarshalJSON, a raw value) is checked and made compact the same way.
//
// Member types: std::string, bool, signed integers, float (a 32-bit number) and double, util::Time (RFC 3339
// text keeping its offset, written with up to nine fraction digits), std::vector<std::uint8_t> (standard
// base64 with padding), RawJSON (the exact bytes of a value), std::optional, std::vector, std::map with text
// keys, described records, and any type with MarshalJSON (its JSON text, or an error) and UnmarshalJSON (from
// the exact bytes of the value) methods.
// A secret member is a SecretString (text) or SecretBytes (base64 as for bytes): it is decoded straight into
// its wiping buffer, never by way of a plain string, and written like its plain counterpart.
//
// A record is described by a static member function returning its table:
//
//   struct Wrap {
//     std::string Blob;
//     std::optional<std::int64_t> Version;
//     static const util::JSONRecordDesc& JSONFields();
//   };
//   const util::JSONRecordDesc& Wrap::JSONFields() {
//     static const util::JSONRecordDesc d{"Wrap", {JSONReq<&Wrap::Blob>("blob"), JSONOpt<&Wrap::Version>("version")}};
//     return d;
//   }
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/error.h"
#include "util/jsonread.h"
#include "util/secret.h"
#include "util/timeutil.h"

namespace brev::util {

enum class JSONPresence : std::uint8_t {
  Required,  // always written
  Optional,  // left out when absent
  Nullable,  // always written, null when absent
  OmitEmpty,  // left out when empty: "" text, an empty list or map, a RawJSON holding nothing
};

struct JSONDecodeOptions {
  // Refuse members that the record does not have and names that match one only without regard to case.
  bool strict = false;
};

// Where a reading is, for messages: the outermost record and the dotted member path below it.
struct JSONReadContext {
  JSONDecodeOptions options;
  std::string record;
  std::string path;
};

// The buffer the writer appends to. Its storage is wiped whenever it is freed or grows, so that writing a
// record that holds a secret leaves no copy of it behind.
using JSONOut = SecretString::Base;

struct JSONField {
  std::string_view name;
  JSONPresence presence;
  Status (*read)(void* record, JSONReader& in, JSONReadContext& ctx);
  bool (*held)(const void* record);  // whether the member holds a value (always true for plain members)
  Status (*write)(const void* record, JSONOut& out);
};

struct JSONRecordDesc {
  std::string_view name;
  std::vector<JSONField> fields;
};

// One JSON value kept as the exact bytes received. Reading keeps a copy of the value's bytes (null
// included, as the four bytes null); writing gives the held bytes unchanged, or null when nothing is held.
// The bytes are held in wiping memory and read and written without a plain copy: a raw value may carry a
// secret (a one-time code in a retrieval, a seed in a write body).
struct RawJSON {
  SecretString bytes;

  // The bytes as written (null when nothing is held), and the exact bytes of a value read; both in wiping
  // memory.
  Result<SecretString> MarshalJSON() const { return bytes.empty() ? SecretString("null") : bytes; }
  Status UnmarshalJSON(std::string_view data) {
    bytes.assign(data);
    return {};
  }
  bool operator==(const RawJSON&) const = default;
};

template <class T>
concept JSONRecordType = requires {
  { T::JSONFields() } -> std::same_as<const JSONRecordDesc&>;
};

template <class T>
concept JSONMarshaler = requires(const T& c, T& m, std::string_view data) {
  { c.MarshalJSON() } -> std::same_as<Result<std::string>>;
  { m.UnmarshalJSON(data) } -> std::same_as<Status>;
};

namespace jsondetail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T, class C, class A>
struct IsMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
concept Integer = std::signed_integral<T> && !std::same_as<T, bool>;

using ByteVector = std::vector<std::uint8_t>;

// The scalar readers; each expects a non-null value at the cursor.
Status readString(JSONReader& in, std::string& out, JSONReadContext& ctx);
Status readBool(JSONReader& in, bool& out, JSONReadContext& ctx);
Status readInteger(JSONReader& in, std::int64_t min, std::int64_t max, std::int64_t& out, std::string_view type,
                   JSONReadContext& ctx);
Status readFloat(JSONReader& in, bool single, double& out, JSONReadContext& ctx);
Status readTime(JSONReader& in, Time& out, JSONReadContext& ctx);
Status readBytes(JSONReader& in, ByteVector& out, JSONReadContext& ctx);
Status readSecretString(JSONReader& in, SecretString& out, JSONReadContext& ctx);
Status readSecretBytes(JSONReader& in, SecretBytes& out, JSONReadContext& ctx);
// The value at the cursor is not what the member takes.
Status mismatch(JSONReader& in, std::string_view type, JSONReadContext& ctx);

Status writeString(JSONOut& out, std::string_view s);
// The number's text: the shortest that reads back, exponent form only for very small or large values; NaN
// and the infinities are refused.
Result<std::string> floatText(double v, bool single);
Status writeFloat(JSONOut& out, double v, bool single);
Status writeTime(JSONOut& out, const Time& t);
Status writeBytes(JSONOut& out, std::span<const std::uint8_t> b);
Status writeMarshaled(JSONOut& out, Result<std::string> marshaled);
// Appends a JSON text made elsewhere, checked and made compact (null for no text).
Status writeRaw(JSONOut& out, std::string_view v);

template <class T>
std::string typeName() {
  if constexpr (IsOptional<T>::value) {
    return typeName<typename T::value_type>();
  } else if constexpr (std::same_as<T, ByteVector> || std::same_as<T, SecretBytes>) {
    return "[]byte";
  } else if constexpr (IsVector<T>::value) {
    return "[]" + typeName<typename T::value_type>();
  } else if constexpr (IsMap<T>::value) {
    return "map[string]" + typeName<typename T::mapped_type>();
  } else if constexpr (JSONRecordType<T>) {
    return std::string(T::JSONFields().name);
  } else if constexpr (std::same_as<T, std::string> || std::same_as<T, SecretString>) {
    return "string";
  } else if constexpr (std::same_as<T, bool>) {
    return "bool";
  } else if constexpr (Integer<T>) {
    return "int" + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::same_as<T, float>) {
    return "float32";
  } else if constexpr (std::same_as<T, double>) {
    return "float64";
  } else if constexpr (std::same_as<T, Time>) {
    return "time";
  } else if constexpr (std::same_as<T, RawJSON>) {
    return "RawJSON";
  } else {
    return "value";
  }
}

}  // namespace jsondetail

Status ReadJSONRecord(const JSONRecordDesc& desc, void* record, JSONReader& in, JSONReadContext& ctx);
Status WriteJSONRecord(const JSONRecordDesc& desc, const void* record, JSONOut& out);

// Reads the value at the cursor into out. A value given for a member replaces what the member held.
template <class T>
Status ReadJSONValue(JSONReader& in, T& out, JSONReadContext& ctx) {
  using namespace jsondetail;
  if constexpr (IsOptional<T>::value) {
    if (in.Peek() == JSONKind::Null) {
      in.Skip();
      out.reset();
      return {};
    }
    typename T::value_type v{};
    if (auto st = ReadJSONValue(in, v, ctx); !st) return st;
    out = std::move(v);
    return {};
  } else if constexpr (std::same_as<T, RawJSON>) {
    out.bytes.assign(in.Skip());
    return {};
  } else if constexpr (JSONMarshaler<T>) {
    T v{};
    if (auto st = v.UnmarshalJSON(in.Skip()); !st) return st;
    out = std::move(v);
    return {};
  } else {
    if (in.Peek() == JSONKind::Null) {
      // null empties a list, a map or bytes and leaves anything else as it is
      in.Skip();
      if constexpr (IsVector<T>::value || IsMap<T>::value) out.clear();
      return {};
    }
    if constexpr (std::same_as<T, ByteVector>) {
      return readBytes(in, out, ctx);
    } else if constexpr (std::same_as<T, SecretBytes>) {
      return readSecretBytes(in, out, ctx);
    } else if constexpr (std::same_as<T, SecretString>) {
      return readSecretString(in, out, ctx);
    } else if constexpr (IsVector<T>::value) {
      if (in.Peek() != JSONKind::Array) return mismatch(in, typeName<T>(), ctx);
      T items;
      in.BeginArray();
      while (in.NextItem()) {
        typename T::value_type item{};
        if (auto st = ReadJSONValue(in, item, ctx); !st) return st;
        items.push_back(std::move(item));
      }
      out = std::move(items);
      return {};
    } else if constexpr (IsMap<T>::value) {
      if (in.Peek() != JSONKind::Object) return mismatch(in, typeName<T>(), ctx);
      T entries;
      in.BeginObject();
      std::string key;
      while (in.NextMember(key)) {
        typename T::mapped_type v{};
        if (auto st = ReadJSONValue(in, v, ctx); !st) return st;
        entries.insert_or_assign(key, std::move(v));
      }
      out = std::move(entries);
      return {};
    } else if constexpr (JSONRecordType<T>) {
      T v{};
      if (auto st = ReadJSONRecord(T::JSONFields(), &v, in, ctx); !st) return st;
      out = std::move(v);
      return {};
    } else if constexpr (std::same_as<T, std::string>) {
      return readString(in, out, ctx);
    } else if constexpr (std::same_as<T, bool>) {
      return readBool(in, out, ctx);
    } else if constexpr (Integer<T>) {
      std::int64_t v = 0;
      auto st = readInteger(in, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), v, typeName<T>(), ctx);
      if (st) out = static_cast<T>(v);
      return st;
    } else if constexpr (std::same_as<T, float> || std::same_as<T, double>) {
      double v = 0;
      auto st = readFloat(in, std::same_as<T, float>, v, ctx);
      if (st) out = static_cast<T>(v);
      return st;
    } else if constexpr (std::same_as<T, Time>) {
      return readTime(in, out, ctx);
    } else {
      static_assert(sizeof(T) == 0, "no JSON reading for this type");
    }
  }
}

// Appends the JSON of v to out.
template <class T>
Status WriteJSONValue(JSONOut& out, const T& v) {
  using namespace jsondetail;
  if constexpr (IsOptional<T>::value) {
    if (!v) {
      out += "null";
      return {};
    }
    return WriteJSONValue(out, *v);
  } else if constexpr (std::same_as<T, RawJSON>) {
    return writeRaw(out, v.bytes);
  } else if constexpr (JSONMarshaler<T>) {
    return writeMarshaled(out, v.MarshalJSON());
  } else if constexpr (std::same_as<T, ByteVector> || std::same_as<T, SecretBytes>) {
    return writeBytes(out, v);
  } else if constexpr (std::same_as<T, SecretString>) {
    return writeString(out, v);
  } else if constexpr (IsVector<T>::value) {
    out.push_back('[');
    bool first = true;
    for (const auto& item : v) {
      if (!first) out.push_back(',');
      first = false;
      if (auto st = WriteJSONValue(out, item); !st) return st;
    }
    out.push_back(']');
    return {};
  } else if constexpr (IsMap<T>::value) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, item] : v) {
      if (!first) out.push_back(',');
      first = false;
      if (auto st = writeString(out, key); !st) return st;
      out.push_back(':');
      if (auto st = WriteJSONValue(out, item); !st) return st;
    }
    out.push_back('}');
    return {};
  } else if constexpr (JSONRecordType<T>) {
    return WriteJSONRecord(T::JSONFields(), &v, out);
  } else if constexpr (std::same_as<T, std::string>) {
    return writeString(out, v);
  } else if constexpr (std::same_as<T, bool>) {
    out += v ? "true" : "false";
    return {};
  } else if constexpr (Integer<T>) {
    out += std::to_string(v);
    return {};
  } else if constexpr (std::same_as<T, float> || std::same_as<T, double>) {
    return writeFloat(out, static_cast<double>(v), std::same_as<T, float>);
  } else if constexpr (std::same_as<T, Time>) {
    return writeTime(out, v);
  } else {
    static_assert(sizeof(T) == 0, "no JSON writing for this type");
  }
}

// Reads one JSON text (nothing but white space may follow the value) into a new T.
template <class T>
Result<T> DecodeJSON(std::string_view data, JSONDecodeOptions options = {}) {
  if (auto st = ValidJSON(data); !st) return Fail(st.error());
  JSONReader in(data);
  JSONReadContext ctx{options, {}, {}};
  T v{};
  if (auto st = ReadJSONValue(in, v, ctx); !st) return Fail(st.error());
  return v;
}

// The compact JSON of v.
template <class T>
Result<std::string> EncodeJSON(const T& v) {
  JSONOut out;
  if (auto st = WriteJSONValue(out, v); !st) return Fail(st.error());
  return std::string(std::string_view(out));
}

// The compact JSON of a value that holds a secret (the text of a file that keeps a token or a key), written
// and handed back in wiping memory only.
template <class T>
Result<SecretString> EncodeSecretJSON(const T& v) {
  JSONOut out;
  if (auto st = WriteJSONValue(out, v); !st) return Fail(st.error());
  return SecretString(std::move(out));
}

// Table entries: the JSON name and the member, with its presence rule. Optional and nullable members are
// std::optional; a required list or map that may be absent (written as null) is a std::optional too.
template <auto M>
struct JSONMemberOf;
template <class R, class T, T R::*M>
struct JSONMemberOf<M> {
  using Record = R;
  using Type = T;
};

template <auto M>
JSONField JSONMemberField(std::string_view name, JSONPresence presence) {
  using R = typename JSONMemberOf<M>::Record;
  using T = typename JSONMemberOf<M>::Type;
  return JSONField{
      name, presence,
      [](void* r, JSONReader& in, JSONReadContext& ctx) -> Status {
        return ReadJSONValue(in, static_cast<R*>(r)->*M, ctx);
      },
      [](const void* r) -> bool {
        const T& v = static_cast<const R*>(r)->*M;
        if constexpr (jsondetail::IsOptional<T>::value) {
          return v.has_value();
        } else if constexpr (std::same_as<T, RawJSON>) {
          return !v.bytes.empty();
        } else if constexpr (std::same_as<T, std::string> || std::same_as<T, SecretString> ||
                             jsondetail::IsVector<T>::value || jsondetail::IsMap<T>::value) {
          return !v.empty();
        } else {
          return true;
        }
      },
      [](const void* r, JSONOut& out) -> Status { return WriteJSONValue(out, static_cast<const R*>(r)->*M); }};
}

template <auto M>
JSONField JSONReq(std::string_view name) {
  return JSONMemberField<M>(name, JSONPresence::Required);
}
template <auto M>
JSONField JSONOpt(std::string_view name) {
  static_assert(jsondetail::IsOptional<typename JSONMemberOf<M>::Type>::value, "optional members are std::optional");
  return JSONMemberField<M>(name, JSONPresence::Optional);
}
// A plain member left out of the JSON while it is empty (read like a required one).
template <auto M>
JSONField JSONOmitEmpty(std::string_view name) {
  return JSONMemberField<M>(name, JSONPresence::OmitEmpty);
}
template <auto M>
JSONField JSONNullable(std::string_view name) {
  static_assert(jsondetail::IsOptional<typename JSONMemberOf<M>::Type>::value, "nullable members are std::optional");
  return JSONMemberField<M>(name, JSONPresence::Nullable);
}

}  // namespace brev::util
