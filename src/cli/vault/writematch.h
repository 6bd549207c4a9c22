// Holding an answered write intent against the write this run is about to make. A Write Approval carries
// the intent the person was shown and answered; before any answer is acted on, and before anything is
// sealed, signed, sent or deleted, that intent must be this run's plan. The service adds the context (the
// Credential's and login's ids and names, the field's type): it must be well formed, any well-formed
// context is accepted while the plan has none, and once the plan carries one it must stay the same.
//
// "resumedFirst" is set only while the first answer of an Ask resumed with --ask is judged: the filing run
// minted other ids for the new Secrets, logins and fields, so those ids are adopted from the answer instead
// of compared. Everything else is compared as usual. Graph intents use the matchers of graphintent.h.
#pragma once

#include <optional>

#include "client/writeintent.h"
#include "util/error.h"

namespace brev::cli {

// The one refusal of each kind of plan.
inline constexpr util::Sentinel errSecretIntentMismatch{
    "Write Approval intent does not match this invocation; nothing was encrypted or written"};
inline constexpr util::Sentinel errGraphIntentMismatch{
    "Write Approval graph intent does not match this invocation; nothing was encrypted or written"};
inline constexpr util::Sentinel errDeleteIntentMismatch{
    "Write Approval delete intent does not match this invocation; nothing was deleted"};
inline constexpr util::Sentinel errNotAnOrganizeAsk{"the Ask's answer is not an Ask to organize; nothing was changed"};

// The refusal for a plan of this kind.
const util::Sentinel& intentRefusal(const client::WriteIntent& planned);

// Nothing when the answered intent may be acted on; else the refusal of the planned kind. An answer of
// another kind, or without an intent, is refused. An Ask to organize matches any answered Ask to organize.
util::Status matchWriteIntent(const client::WriteIntent& planned, const std::optional<client::WriteIntent>& answered,
                              bool resumedFirst);

// A new Secret or a staged version, with a key's passphrase parts.
bool matchSecretWrite(bool resumedFirst, const client::SecretWrite& planned, const client::SecretWrite& approved);
// The deletes: a well-formed context for the planned id; once the plan names the Credential, exactly the
// plan's context.
bool matchIdentityDelete(const client::IdentityDelete& planned, const client::IdentityDelete& approved);
bool matchMethodDelete(const client::MethodDelete& planned, const client::MethodDelete& approved);
bool matchSecretDelete(const client::SecretDelete& planned, const client::SecretDelete& approved);
bool matchTargetDelete(const client::TargetDelete& planned, const client::TargetDelete& approved);

// ---- Steps of matchSecretWrite ----

// Canonical "am", "tgt" and "idn" ids, and non-empty Credential name, login name and field type.
bool wellFormedWriteContext(const client::SecretWrite& approved);
// Same act and field, a well-formed context, the plan's ids and names where it has them.
bool secretWriteContextHolds(const client::SecretWrite& planned, const client::SecretWrite& approved);
// Both expiries normalise, to the same text.
bool sameExpiry(const util::RawJSON& planned, const util::RawJSON& approved);
// The plan with the ids this run minted replaced by the answer's: the new Secret's, and the passphrase
// Secret's when it is new (a new pair, or a staged pair that had none). Existing Secrets keep their ids.
client::SecretWrite adoptMintedIDs(client::SecretWrite planned, const client::SecretWrite& approved);
// Equal Secret, passphrase and passphrase base parts; a passphrase under its own id, and a base only beside
// a passphrase of the same Secret.
bool secretPartsMatch(const client::SecretWrite& planned, const client::SecretWrite& approved);
// The approved field type holds the approved Secret's type, which is not a passphrase.
bool writesMethodType(const client::SecretWrite& approved);

}  // namespace brev::cli
