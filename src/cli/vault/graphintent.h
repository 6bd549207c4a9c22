// Holding an answered graph write intent against the one this run planned. Every answer of a Write
// Approval carries the intent as the service understood it and the person answered it, decorated with the
// parents by id and by name; a write goes ahead only when that intent is the planned one and its
// decorations are well formed. A malformed answer (a non-canonical id, an invalid name, an unknown method
// type, a missing expected environment name, a Secret without "empty") counts as a mismatch.
//
// "resumedFirst" is true only while the first answer of an Ask resumed with --ask is judged: this run
// minted its ids afresh, so the answer's ids are adopted instead of compared.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "client/writeintent.h"

namespace brev::cli {

// The parent context a planned intent names; any member may be empty.
struct graphContext {
  std::string targetID;
  std::string targetName;  // empty: names are not compared
  std::string identityID;
  std::string identityName;
  std::string methodType;  // empty for a login's new name

  // Whether the answered parents fit the plan: canonical "tgt" and "idn" ids, valid names, the plan's
  // ids where it has them and, when the plan names its Credential, exactly the plan's names and type.
  bool admits(std::string_view targetID, std::string_view targetName, std::string_view identityID,
              std::string_view identityName, std::string_view methodType) const;
};

// A new name for a login.
bool matchIdentityUpdate(const client::IdentityUpdate& planned, const client::IdentityUpdate& answered);
// A new environment name for a field.
bool matchMethodUpdate(const client::MethodUpdate& planned, const client::MethodUpdate& answered);
// A new login with its field, or a new field.
bool matchGraphCreate(bool resumedFirst, const client::GraphCreate& planned, const client::GraphCreate& answered);
// The login and field of a new Credential, as a graph create names them.
client::GraphCreate loginOf(const client::TargetCreate& t);
// A new Credential with its login and field.
bool matchTargetCreate(bool resumedFirst, const client::TargetCreate& planned, const client::TargetCreate& answered);
// Both Groups absent, or a plan naming its Group by name alone and an answer with the same name (sameName),
// or the same id and the same name byte for byte.
bool sameWriteGroup(const std::optional<client::WriteGroup>& planned, const std::optional<client::WriteGroup>& answered);

}  // namespace brev::cli
