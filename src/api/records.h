// The JSON records of the service's API. Each record is a plain struct with one member per JSON member, in
// the order in which they are written (the JSON names in alphabetical order); a member is named after its
// JSON name with each underscore-separated word capitalised (`approval_id` is ApprovalId).
//
// Presence: a required member is a plain value (its empty value when an answer lacks it); an optional one
// is a std::optional, left out of the JSON when absent; a required one that may be null is a std::optional
// written as null when absent. Required lists and maps are std::optional too: absent, they are written as
// null, and an empty list stays an empty array.
//
// Types: integers are 64-bit, numbers 32-bit floats, times util::Time (RFC 3339 with their offset),
// bytes std::vector<std::uint8_t> (standard base64 in the JSON), raw values util::RawJSON (the exact
// bytes received). Enumerations are text: a value that this program does not know is kept as it came.
// Secrets (tokens, proofs, mailed and one-time codes, values kept in the clear) are util::SecretString,
// decoded straight into wiping memory.
//
// Nested objects without a name of their own are named after their parent and member (RetrievalIdentity
// for `identity` of Retrieval; list items in the singular, ProblemChoice for `choices`[]).
//
// Every record is read and written with util::DecodeJSON and util::EncodeJSON (util/jsonrecord.h).
#pragma once

// Every group of records; a file that needs only some includes their own headers.
#include "api/accountrecords.h"
#include "api/agentrecords.h"
#include "api/problem.h"
#include "api/retrievalrecords.h"
#include "api/sharedrecords.h"
#include "api/vaultrecords.h"
