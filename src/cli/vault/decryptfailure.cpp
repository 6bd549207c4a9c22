/*
 * Puts a decryptFailure into words: message() says what was refused and why, hint() what the Agent
 * should do next. Both choose their text from the stage and, for signature failures, the reason
 * that verifyWriter set. They read the record without changing it, so they can be called in any
 * order. A new stage or reason needs a branch in both, or it falls through to the general text at
 * the end.
 */
#include "cli/vault/decryptfailure.h"

#include "cli/vault/fieldnames.h"
#include "util/format.h"

namespace brev::cli {

std::string decryptFailure::message() const {
  std::string subject;
  // Tested first, so a passphrase is named by its purpose even when a mismatch is set. For target
  // "db", login "root" and id "s1", a framing failure begins "could not read what unlocks the key
  // of db (login root, id s1)".
  if (typ == "passphrase") {
    subject = util::Sprintf("what unlocks the key of %s (login %s, id %s)", target, identity, secretID);
  } else if (!mismatch.empty() && typ.empty()) {
    // A mismatch without a field type concerns the whole answer, so no Secret id is printed; the
    // record holds only "unknown" there.
    subject = util::Sprintf("the fields of %s (login %s)", target, identity);
  } else {
    subject = util::Sprintf("the %s field of %s (login %s, id %s)", fieldNameOrEmpty(typ), target, identity,
                            secretID);
  }
  // The mismatch text wins over the stage, because such failures carry the stage payload and would
  // otherwise be reported as a failed authentication check.
  if (!mismatch.empty()) return util::Sprintf("refusing %s: %s (stage: payload)", subject, mismatch);
  if (stage == "signature") {
    if (reason == "unreadable") {
      return util::Sprintf(
          "refusing %s: its signature is not in a format this build understands (stage: signature)", subject);
    }
    if (reason == "signer_newer") {
      // signer is the version named in the signature's header and pinned the one held here, for
      // example 5 against 3. An empty chain means no broken link was recorded, so a fixed phrase
      // takes its place.
      return util::Sprintf(
          "refusing %s: it is signed by vault key version %d, and this machine holds version %d, which does not "
          "vouch for that version: %s (stage: signature)",
          subject, signer, pinned, chain.empty() ? std::string("no chain of signing links was followed") : chain);
    }
    if (reason == "signer_older") {
      return util::Sprintf(
          "refusing %s: it is signed by vault key version %d, older than the version %d this machine holds; a "
          "replaced vault key is never accepted again (stage: signature)",
          subject, signer, pinned);
    }
    if (reason == "unsigned") {
      return util::Sprintf(
          "refusing %s: it carries no signature, and this machine holds the vault fingerprint (stage: signature)",
          subject);
    }
    // Reached with the reason "bad", which is not tested by name; an unrecognised reason would get
    // this text too.
    return util::Sprintf(
        "refusing %s: its signature does not verify under the vault fingerprint this machine holds (stage: "
        "signature)",
        subject);
  }
  if (stage == "unlock") return util::Sprintf("could not open the key in %s (stage: unlock)", subject);
  if (stage == "unwrap") {
    return util::Sprintf("could not open %s: this Agent's key does not open it (stage: unwrap)", subject);
  }
  if (stage == "framing") {
    return util::Sprintf("could not read %s: its framing is not one this build understands (stage: framing)",
                         subject);
  }
  // The fallback for the payload stage and for a stage that no branch above names.
  return util::Sprintf("could not decrypt %s: the payload failed its authentication check (stage: payload)",
                       subject);
}

std::string decryptFailure::hint() const {
  // The unlock stage is about the saved key and what opens it, so a new save is advised, not an
  // update or a key comparison.
  if (stage == "unlock") {
    return "never retry: tell the person you work for to save the key again in the browser, with what unlocks it";
  }
  if (stage == "signature") {
    if (reason == "unsigned") {
      return "never retry: tell the person you work for: either this value was saved before signing existed and "
             "their browser has not signed it yet (signing in to brevane with their password does), or the server "
             "wrote it";
    }
    // Unreadable signatures and framing failures may come from a format newer than this build, so
    // those two hints start with an update while the others say never to retry.
    if (reason == "unreadable") {
      return "run brev update (this may be a newer signature format); if the newest build still fails, tell the "
             "person you work for";
    }
    if (reason == "signer_newer") {
      return "never retry: tell the person you work for: brev follows a vault key change by itself, so this is a "
             "password reset without the Recovery Kit, a change that replaced a vault fingerprint this machine "
             "held wrongly, or a server not to be trusted. If they did one of the first two, they read the vault "
             "fingerprint in the browser (Settings \u2192 Advanced \u2192 Vault fingerprint) and this machine "
             "takes it with brev pin-signing-key";
    }
    if (reason == "signer_older") {
      return "never retry: tell the person you work for: the field needs a new value saved in the browser before "
             "this machine reads it again. Signing it again by recovering a key lost to a password reset is not "
             "offered in this release";
    }
    // As in message(), this covers the reason "bad": the versions matched, but the signature did
    // not verify for this value.
    return "never retry: tell the person you work for: the value was not saved by a browser holding the vault "
           "key, or was altered since";
  }
  if (stage == "framing") {
    return "run brev update (this may be a newer wrap format); if the newest build still fails, run brev status, "
           "compare its key: line against the Agent's page and tell the person you work for";
  }
  // Covers unwrap and payload failures, where comparing the Agent's key with the one on its page
  // can show whether they differ.
  return "never retry: run brev status, compare its key: line against the Agent's page and tell the person you "
         "work for";
}

}  // namespace brev::cli
