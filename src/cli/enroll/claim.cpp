// brev claim start|status|revoke|complete: the command frame and the three short verbs. Only the owner
// machine runs any verb; every step that reads or changes the claim state holds the flow lock.
#include "cli/enroll/claim.h"

#include <algorithm>
#include <array>
#include <map>
#include <span>
#include <vector>
#include <nlohmann/json.hpp>

#include "cli/agent/agentclient.h"
#include "cli/agent/ownerkey.h"
#include "cli/core/commands.h"
#include "cli/core/flags.h"
#include "cli/core/reasons.h"
#include "cli/enroll/flowlock.h"
#include "client/errors.h"
#include "client/records.h"
#include "util/encoding.h"
#include "util/format.h"
#include "util/json.h"

namespace brev::cli {

namespace {

// The text ends without a newline, so the help branch of cmdClaim adds one. The last line closes
// with two parentheses: the first belongs to the text, the second ends the raw string.
const std::string& claimUsage() {
  static const std::string usage = R"(usage: brev claim <start|status|revoke|complete> [flags]

Hands this agent-owned Tenant to your human. The human cannot take it alone: only this owner Agent can
open the Tenant key the human needs. Only the owner Agent (the machine that registered the Tenant) can
run any of these verbs.

  start     mints a Claim ticket (valid one hour, single use) and prints the claim URL. Give the URL to
            your human by the channel you already use for them, and to no one else. A second start ends
            the first ticket.
  status    says what the live ticket waits for: open, verified or credentialed.
  complete  when the ticket is credentialed, verifies that the staged key came from the holder of the
            claim URL, then in one request wraps the Tenant key to it, issues this Agent a Write Grant on
            every Target it reached (created reason tenant_claimed) with its own wraps for every Secret
            under them, and moves the Tenant to the human. --wait <seconds> polls for the human that
            long. Afterwards this Agent is an ordinary Agent holding those Grants.
  revoke    ends the ticket and forgets the claim secret.

The code that proves the Tenant's mailbox goes to the registration mailbox (relay it to your human) or,
on a sponsored Tenant, to the sponsor. Afterwards your human should re-key the Tenant: this Agent opened
the Tenant key and was given the Backup Code.

Flags:
  --json               emit one JSON object on stdout
  --token <@file|->    access token override (CI), never persisted
  --timeout <seconds>  per-request timeout
  --wait <seconds>     complete: poll for the human up to this many seconds (at most 3600)

Exit codes:
  0  ok
  1  unexpected, integrity (the key plane or the human's key did not hold up: never retry
     automatically), outcome_unknown
  2  usage, not_found (no live ticket), update_required
  3  unreachable, busy, changed
  4  not_connected, removed
  5  paused, needs_human (the human has not finished, or the account cannot be handed over in its state))";
  return usage;
}

// cmdClaim admits a verb by this list, while runClaimVerb compares three of them and treats
// whatever is left as complete. A verb added here without a branch there would run the hand-over.
constexpr std::array<std::string_view, 4> kVerbs = {"start", "status", "revoke", "complete"};
constexpr std::string_view kStillLive = "the Claim ticket, and the claim URL, may still be live";

struct claimFlags {
  serviceFlags service;  // --json, --token, --timeout
  // Zero stands for "no waiting" and also for "flag not given", which is how checkClaimFlags can
  // tell that --wait was used with another verb.
  std::int64_t wait = 0;
};

// The expiry as the service wrote it, and in the local zone for a person.
std::string servedTime(const util::Time& t) { return util::FormatRFC3339Nano(t).value_or(""); }

// Everything that can fail locally, the API base and its origin, is settled before the lock is
// taken and a ticket is minted, so a bad setting leaves no ticket behind. Once minted, the ticket
// must either have its secret stored or be revoked as far as possible.
int claimStart(App& app, const output& out, client::Client& c, const tokenstore::Store& store) {
  auto base = app.apiBase();
  if (!base) return out.fail(base.error());
  auto origin = apiOrigin(*base);
  if (!origin) return out.fail(origin.error());
  flowLock lock = lockFlow(out, store, "claim_busy", "this start");
  if (!lock) return lock.error();
  // The secret is made here and is not passed to the mint call; it leaves this function through
  // the store and the URL fragment.
  util::SecretBytes secret = util::RandomBytes(32);
  auto minted = c.MintClaimTicket(api::Context{});
  if (!minted) return claimFailure(out, "mint", minted.error());
  // The secret is on disk before the URL exists anywhere; when it cannot be, the ticket goes at once.
  if (auto saved = store.SaveClaim(minted->TicketId, secret, minted->ExpiresAt, *origin); !saved) {
    // Two outcomes need two messages. If the revoke succeeds the ticket is gone; if it fails the
    // ticket may live until it expires, but nobody was given the secret, so the message relies on
    // the URL never having been shown instead of claiming a revoke.
    if (c.RevokeClaimTicket(api::Context{})) {
      return out.fail(util::Errorf("the claim secret could not be stored (%w); the ticket was revoked, nothing is claimable",
                                   saved.error()));
    }
    return out.fail(util::Errorf(
        "the claim secret could not be stored (%w); nothing is claimable, because the claim URL was never shown",
        saved.error()));
  }
  util::SecretString url = claimLink(*origin, minted->Ticket, secret);
  if (out.json) {
    // Written by hand so that the URL, which holds the secret, stays in wiping memory.
    util::SecretString line("{\"expires_at\":" + util::JSONQuote(servedTime(minted->ExpiresAt)) +
                            ",\"ticket_id\":" + util::JSONQuote(minted->TicketId) + ",\"url\":");
    // claimLink puts a '#' before the secret, and the split there keeps the secret out of ordinary
    // strings. For "O/claim/T#S" the head is quoted as "O/claim/T" with its closing quote dropped,
    // then #S is appended from wiping memory, and the last append supplies the quote and the
    // brace.
    const std::size_t hash = url.find('#');
    std::string head = util::JSONQuote(std::string_view(url).substr(0, hash));
    head.pop_back();  // the closing quote: the fragment is base64url, which needs no escaping
    line += head;
    line += std::string_view(url).substr(hash);
    line += "\"}\n";
    return out.emit(line);
  }
  util::SecretString text("claim URL (give it to your human and to no one else; it expires " +
                          util::LocalRFC3339(minted->ExpiresAt) + "):\n");
  text += url;
  text += "\nwhen your human has staged their key there, run: brev claim complete --wait 600\n";
  return out.emit(text);
}

// A status word outside these three gives an empty sentence; claimStatus still prints the word
// itself, so the person sees what the service said.
std::string_view statusSentence(std::string_view status) {
  if (status == "open") return "your human has not proved their mailbox yet";
  if (status == "verified") return "your human proved their mailbox and is preparing their key";
  if (status == "credentialed") return "your human is waiting for you: brev claim complete";
  return "";
}

int claimStatus(const output& out, client::Client& c, const tokenstore::Store& store, std::string_view agentID) {
  // Even this read takes the lock, because two of its outcomes delete local claim state. Without
  // it, a status that found no ticket could delete the secret a concurrent start had just saved.
  flowLock lock = lockFlow(out, store, "claim_busy", "this status");
  if (!lock) return lock.error();
  auto st = c.ClaimTicketStatus(api::Context{});
  if (!st) {
    // With no live ticket the stored secret can complete nothing, so it is dropped and the person
    // is pointed to a new start.
    if (isNotFound(st.error())) {
      store.ForgetClaim();
      return out.diagnose("no_claim_ticket", "no Claim ticket is live (never minted, revoked, replaced, used or past its hour)",
                          "brev claim start");
    }
    // The refusal alone does not prove that a Claim completed, so ownershipLost gathers further
    // evidence before local state is removed. If that evidence falls short, claimFailure below
    // reports not_owner as well but leaves the owner mark and the secret in place.
    if (apiCode(st.error()) == "wrong_principal_kind" && ownershipLost(c, store, agentID)) {
      return reportOwnershipLost(out);
    }
    return claimFailure(out, "status", st.error());
  }
  if (out.json) {
    return out.emitJSON(nlohmann::json{{"ticket_id", st->TicketId}, {"status", st->Status},
                                       {"expires_at", servedTime(st->ExpiresAt)}});
  }
  return out.emit(util::Sprintf("claim ticket %s: %s (%s); expires %s\n", st->TicketId, st->Status,
                                statusSentence(st->Status), util::LocalRFC3339(st->ExpiresAt)));
}

// Reports a revoke that the service answered with a refusal, which leaves the ticket possibly
// live. A code with a fixed sentence shows that sentence as the message; otherwise the service's
// text is used with the warning attached. The detail field carries the service's text and the
// warning in both cases, so neither is lost when the fixed sentence replaces the message.
int revokeRefused(const output& out, const client::APIError& api) {
  const std::string& code = api.Code();
  std::string message;
  if (auto it = sentenceByCode().find(code); it != sentenceByCode().end()) {
    message = it->second;
  } else {
    message = api.Error() + ": " + std::string(kStillLive);
  }
  Fields fields{{"detail", serverSaid(api.Error()) + "; " + std::string(kStillLive)}};
  return out.end({.reason = reasonOf(code),
                  .code = code,
                  .message = message,
                  .hint = "the secret is kept; run brev claim revoke again once the Agent is usable",
                  .fields = fields});
}

// The local secret is forgotten on two outcomes: the service confirms the revoke, or it says that
// no ticket is live. On a refusal, silence or any other failure it is kept, since the ticket may
// still be live and the command can be run again.
int claimRevoke(const output& out, client::Client& c, const tokenstore::Store& store) {
  flowLock lock = lockFlow(out, store, "claim_busy", "this revoke");
  if (!lock) return lock.error();
  auto revoked = c.RevokeClaimTicket(api::Context{});
  if (!revoked) {
    const util::Error& err = revoked.error();
    // Tested ahead of the general APIError branch, which would report a refusal and keep a secret
    // that no longer serves a ticket.
    if (isNotFound(err)) {
      store.ForgetClaim();
      return out.diagnose("no_claim_ticket", "no Claim ticket was live", "");
    }
    // No answer does not mean no effect: the revoke may have been carried out before the
    // connection failed. The message therefore claims neither result and sends the person to a
    // command that finds out.
    if (err.As<client::UnreachableError>() != nullptr) {
      return out.diagnose("claim_revoke_unanswered",
                          "the server did not answer the revoke: " + std::string(kStillLive) + " (" + err.Message() + ")",
                          "run brev claim revoke again, or brev claim status to see whether the ticket is still live");
    }
    if (const auto* api = err.As<client::APIError>()) return revokeRefused(out, *api);
    return claimFailure(out, "revoke", err);
  }
  // Done only after the service's confirmation. Forgetting earlier would, on a failed revoke,
  // leave a live ticket whose secret this machine no longer has.
  store.ForgetClaim();
  if (out.json) return out.emitJSON(nlohmann::json{{"revoked", true}});
  return out.emit("claim ticket revoked; the claim URL is dead\n");
}

// The usage checks of the verb's flags; 0 lets the verb go on.
int checkClaimFlags(const output& out, std::string_view verb, const claimFlags& f, const std::vector<std::string>& rest) {
  if (!rest.empty()) return out.usageError(util::Sprintf("claim %s: unexpected argument %q", verb, rest.front()));
  // For complete, --wait 3600 passes and 3601 is refused; for status, --wait 5 is refused, while
  // --wait 0 looks the same as leaving the flag out.
  if (f.service.timeout < 0 || f.wait < 0 || f.wait > 3600 || (f.wait != 0 && verb != "complete")) {
    return out.usageError("claim: --timeout must be positive, and --wait (complete only) at most 3600 seconds");
  }
  return 0;
}

int notOwner(const output& out) {
  return out.diagnose("not_owner", "this machine did not register its Tenant (no owner mark here), so it has nothing to hand over",
                      "only the Agent that registered an account of its own can claim it away; an enrolled Agent's "
                      "human already owns its Tenant");
}

// Opens what the verbs share, in order: token, store, owner mark, client. Each failure ends the
// command with its own exit code, and the flow lock is not taken here but inside the verbs.
int runClaimVerb(App& app, const output& out, std::string_view verb, const claimFlags& f) {
  tokenFlag token = agentTokenRefusing(app, out, f.service.token, kLiteralTokenRefusal);
  if (!token) return token.error();
  auto store = app.tokenStore();
  if (!store) return out.fail(store.error());
  agentIdentity owner;
  // This local test comes before the client is opened, so a machine without the mark is told so
  // directly. It also fills owner, whose agentID claimStatus later compares with what the service
  // says.
  if (!totpOwnerMark(app, owner)) return notOwner(out);
  step<agentClient> opened = newAgentClient(app, out, *token, f.service.timeout);
  if (!opened) return opened.error();
  // c is a reference reached through opened, so opened must stay in scope until the verb has
  // returned.
  client::Client& c = **opened;
  if (verb == "start") return claimStart(app, out, c, *store);
  if (verb == "revoke") return claimRevoke(out, c, *store);
  if (verb == "status") return claimStatus(out, c, *store, owner.agentID);
  // Reached for complete alone, because cmdClaim has already refused words outside kVerbs. The
  // wait is within 0 to 3600 seconds after checkClaimFlags.
  return claimComplete(app, out, c, *store, std::chrono::seconds(f.wait));
}

}  // namespace

util::Error refuseClaim(claimRefusal r) {
  // The text is copied out before r is moved into the error. Reading r.msg within the call itself
  // could find it already emptied, since C++ does not fix the order in which arguments are
  // evaluated.
  std::string msg = r.msg;
  return util::Error::Typed(std::move(r), std::move(msg));
}

// With origin "O//", ticket "T" and a 32-byte secret the result is "O/claim/T#" followed by 43
// characters: 256 bits at 6 bits per character, rounded up, with no padding. Browsers do not send
// the part after '#' in a request, which is what keeps the secret from the service.
util::SecretString claimLink(std::string_view origin, std::string_view ticket, std::span<const std::uint8_t> secret) {
  while (origin.ends_with('/')) origin.remove_suffix(1);
  util::SecretString url(origin);
  url += "/claim/";
  url += ticket;
  url += "#";
  url += util::Base64Encode<util::SecretString>(secret, util::B64::RawURL);
  return url;
}

// Maps a failure to the code and advice that fit the claim, going from the specific to the
// general; whatever matches nothing goes to out.fail unchanged. The step matters for unanswered
// calls alone, where the same silence means different things. claimRevoke handles refusals and
// silence itself, so other kinds of error are what reach here with "revoke".
int claimFailure(const output& out, std::string_view step, const util::Error& err) {
  if (const auto* api = err.As<client::APIError>()) {
    if (api->Code() == "wrong_principal_kind") {
      return out.diagnose("not_owner", "this Agent is not its Tenant's owner (any more): a Claim may have completed already",
                          "brev status; if the Tenant was claimed this Agent now holds Write Grants, which brev list lists");
    }
    // Must stay ahead of the plain 409 branch, whose advice is to run complete again. This
    // conflict lies in the account itself, so the person is told that the account cannot be
    // claimed in this state.
    if (api->StatusCode == 409 && api->Code() == "tenant_key_history") {
      return out.diagnoseWithFields("claim_key_history",
                                    "This account cannot be handed over: it still holds an older vault key that the "
                                    "handover would leave behind. Please contact brevane support.",
                                    {{"detail", serverSaid(api->Error())}},
                                    "tell your human; the account cannot be claimed in this state");
    }
    if (api->StatusCode == 409) {
      return out.diagnose("claim_conflict", api->Error(),
                          "re-run brev claim complete: it reads the Targets and the human's key afresh");
    }
    if (api->StatusCode == 426 && api->Code() == "client_upgrade_required") {
      return out.diagnose("client_upgrade_required", "this Claim needs an updated brev to complete",
                          "update brev and read the Claim status again");
    }
    if (api->StatusCode == 410) {
      return out.diagnose("claim_ticket_gone", "the Claim ticket is spent, revoked, replaced or past its hour",
                          "brev claim start");
    }
  }
  if (const auto* un = err.As<client::UnreachableError>()) {
    // A throttled mint arrives as an UnreachableError that carries the last HTTP status, not as an
    // APIError, so it is recognised here. Other steps with a 429 do not get this text, which
    // speaks of minting.
    if (step == "mint" && un->LastStatus == 429) {
      return out.diagnose("claim_throttled",
                          "the server will not mint another Claim ticket now (HTTP 429): five were minted this hour "
                          "(the Tenant's Claim mail and guess budget does not refuse a mint)",
                          "use the ticket already minted (brev claim status), or wait and run brev claim start again");
    }
    // The hand-over goes out as one request, so silence leaves open whether it took effect. The
    // code differs from an ordinary unreachable failure so that a caller does not simply send it
    // again.
    if (step == "complete") {
      return out.diagnose("claim_outcome_unknown",
                          "the server did not answer the completion: the Claim may or may not have happened",
                          "never repeat it blindly: brev claim status says whether the ticket is still live; brev "
                          "status and brev list show whether this Agent holds the new Grants");
    }
  }
  return out.fail(err);
}

// Every test must hold before anything is deleted, and the first one that fails returns false with
// local state untouched. The cheap local test of the owner mark runs first, so an Agent without it
// causes no further requests.
bool ownershipLost(client::Client& c, const tokenstore::Store& store, std::string_view agentID) {
  if (!store.OwnsTenant(agentID)) return false;
  auto keys = c.VaultKeys(api::Context{});
  // Reading the keys successfully means this Agent is still the owner. A failure with another
  // code, such as a lost connection, proves nothing about ownership, so it also returns false.
  if (keys || apiCode(keys.error()) != "wrong_principal_kind") return false;
  auto self = c.AgentSelf(api::Context{});
  // The service must still know this credential as the same Agent, and the next test requires the
  // same pinned Tenant. Otherwise the refusal could belong to a different identity, and the mark
  // would be removed on the wrong evidence.
  if (!self || self->Agent.Id != agentID) return false;
  auto tenant = store.PinnedTenant();
  if (!tenant || self->Tenant.Id != *tenant) return false;
  // The mark and the secret go together: the secret belongs to a hand-over that is finished, and
  // without the mark later claim verbs end at notOwner.
  store.ForgetOwner();
  store.ForgetClaim();
  return true;
}

// Call this only after ownershipLost has returned true, because the text states that the mark and
// the secret are already removed.
int reportOwnershipLost(const output& out) {
  return out.diagnose("not_owner",
                      "this Agent is not its Tenant's owner any more: a Claim completed whose answer was lost. The "
                      "owner mark and the claim secret are removed",
                      "brev status and brev list show what this Agent holds now; tell your human to re-key the Tenant "
                      "(Settings)");
}

int cmdClaim(App& app, const Args& args) {
  // Until the flags are parsed it is unknown whether --json was given, so the early errors and the
  // help text go through this plain output. After parsing, out takes over and follows the flag.
  output plain{&app};
  if (args.empty()) return plain.usageError("claim: say what to do: start, status, complete or revoke");
  // The verb must be the first argument: "claim --json status" is refused with "--json" as an
  // unknown subcommand, while "claim status --json" works.
  const std::string& verb = args.front();
  if (verb == "-h" || verb == "help" || verb == "--help") return plain.emit(claimUsage() + "\n");
  if (std::find(kVerbs.begin(), kVerbs.end(), verb) == kVerbs.end()) {
    return plain.usageError(util::Sprintf("claim: unknown subcommand %q", verb));
  }
  claimFlags f;
  FlagSet fs("claim " + verb);
  f.service.define(fs);
  fs.Int("wait", &f.wait);
  parsedArgs parsed = parseCommandFlags(app, fs, claimUsage(), std::span(args).subspan(1));
  if (!parsed) return parsed.error();
  output out{&app, f.service.json};
  // A nonzero result is the exit code of a usage error already printed, so it is returned as it is
  // and no token, store or connection is touched.
  if (int code = checkClaimFlags(out, verb, f, *parsed)) return code;
  return runClaimVerb(app, out, verb, f);
}

}  // namespace brev::cli
