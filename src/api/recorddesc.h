// The member tables of the API records: BREV_API_FIELDS(Record, entries...) defines Record::JSONFields()
// with entries Req<&S::Member>("json_name"), Opt<...> and Nullable<...> (S is the record). Used by the
// package's .cpp files only.
#pragma once

#include <string_view>

#include "api/recordtypes.h"

namespace brev::api::fields {

template <auto M>
util::JSONField Req(std::string_view name) {
  return util::JSONReq<M>(name);
}
template <auto M>
util::JSONField Opt(std::string_view name) {
  return util::JSONOpt<M>(name);
}
template <auto M>
util::JSONField Nullable(std::string_view name) {
  return util::JSONNullable<M>(name);
}

}  // namespace brev::api::fields

#define BREV_API_FIELDS(R, ...)                                \
  const util::JSONRecordDesc& R::JSONFields() {                \
    using S = R;                                               \
    using fields::Req, fields::Opt, fields::Nullable;          \
    static const util::JSONRecordDesc desc{#R, {__VA_ARGS__}}; \
    return desc;                                               \
  }
