/*
 * Ends a command run with an exit code, writing success data to stdout and failures to stderr. An
 * error enters through fail, which sorts it by kind, or through the diagnose and usage helpers;
 * each builds a failureReport for output::end, which records the reason word on the App, writes
 * the human block or the JSON line and returns the word's exit code. Success data passes through
 * writeData, and emit turns a failed write into such a failure. heldDiagnostic parses what end
 * writes, so the two formats must change together.
 */
#include "cli/core/output.h"

#include <nlohmann/json.hpp>

#include <set>

#include "cli/core/reasons.h"
#include "cli/vault/decryptfailure.h"
#include "cli/vault/fieldnames.h"
#include "util/format.h"
#include "util/json.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace brev::cli {

namespace {

// The members that name the failure itself; no field of a failure or of a partial result replaces them.
bool coreMember(std::string_view name) {
  return name == "error" || name == "reason" || name == "message" || name == "hint";
}

// A missing key reads as empty, so callers need one test for both absent and empty.
std::string fieldOr(const Fields& fields, const std::string& key) {
  auto it = fields.find(key);
  return it == fields.end() ? std::string() : it->second;
}

// Writes text as it is: anything that may hold newlines or control characters must pass through
// lineSafe first.
void writeLine(const App& app, std::string_view label, std::string_view text) {
  std::string line(label);
  line += text;
  line.push_back('\n');
  (void)app.Stderr->Write(line);
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

// Empty parts add no separator: target "db" with identity "root" and no authMethod gives "db ·
// root".
std::string methodCoords::String() const {
  std::string s = target;
  for (const std::string* part : {&identity, &authMethod}) {
    if (part->empty()) continue;
    s += " \u00b7 ";
    s += *part;
  }
  return s;
}

int output::end(const failureReport& failure) const {
  // The names bind by position, so their order must stay that of failureReport's members.
  const auto& [reason, code, message, hint, given] = failure;
  app->noteEnd(reason);
  std::string msg(message);
  Fields fields = given;
  if (method != nullptr) {
    msg = method->String() + ": " + msg;
    // The coordinates go in first and the caller's fields over them, so on a shared key such as
    // "login" the caller wins. An empty value wins too, and the JSON line then lacks that member.
    fields = Fields{{"credential", method->target}, {"login", method->identity}, {"field", method->authMethod}};
    for (const auto& [k, v] : given) fields[k] = v;
  }
  if (json) {
    nlohmann::json obj = nlohmann::json::object();
    obj["error"] = std::string(code);
    obj["reason"] = std::string(reason);
    obj["message"] = msg;
    if (!hint.empty()) obj["hint"] = std::string(hint);
    for (const auto& [k, v] : fields) {
      if (!v.empty() && !coreMember(k)) obj[k] = v;
    }
    // Written after the failure's own fields, so a partial field replaces one of the same name.
    // Unlike those, it is kept when empty.
    if (partial != nullptr) {
      for (const auto& [k, v] : partial->fields) {
        if (!coreMember(k)) obj[k] = v;
      }
    }
    (void)app->Stderr->Write(util::JSONCompact(obj) + "\n");
    return exitOf(reason);
  }
  // heldDiagnostic looks for "hint: " only after "error: ", so this order matters. lineSafe
  // indents continuation lines, which keeps a message's second line from reading as a label of its
  // own.
  writeLine(*app, "error: ", lineSafe(msg));
  if (std::string detail = fieldOr(fields, "detail"); !detail.empty()) writeLine(*app, "detail: ", lineSafe(detail));
  if (!hint.empty()) writeLine(*app, "hint: ", lineSafe(hint));
  writeLine(*app, "", reasonLine(reason));
  if (std::string id = fieldOr(fields, "request_id"); !id.empty()) writeLine(*app, "request id: ", lineSafe(id));
  if (partial != nullptr) writeLine(*app, "note: ", lineSafe(partial->note));
  return exitOf(reason);
}

// The code alone decides the reason, and one without a row ends as unexpected. reasonOf returns a
// temporary that lives until end returns; keeping the report in a variable first would leave its
// reason view dangling.
int output::diagnoseWithFields(std::string_view code, std::string_view message, const Fields& fields,
                               std::string_view hint) const {
  return end({.reason = reasonOf(code), .code = code, .message = message, .hint = hint, .fields = fields});
}

int output::diagnoseWithId(std::string_view code, std::string_view message, std::string_view requestID,
                           std::string_view hint) const {
  Fields fields;
  if (!requestID.empty()) fields["request_id"] = std::string(requestID);
  return diagnoseWithFields(code, message, fields, hint);
}

int output::diagnose(std::string_view code, std::string_view message, std::string_view hint) const {
  return diagnoseWithId(code, message, "", hint);
}

int output::usageError(std::string_view message) const {
  return end({.reason = "usage", .code = "usage", .message = message});
}

int output::usageErrorHint(std::string_view message, std::string_view hint) const {
  return end({.reason = "usage", .code = "usage", .message = message, .hint = hint});
}

int output::fail(const util::Error& err) const { return failWith(err, failureRecognizers()); }

// The first recognizer that answers decides, so a narrow one must stand before a broader one that
// matches the same error.
int output::failWith(const util::Error& err, std::span<const FailureRecognizer> recognizers) const {
  for (FailureRecognizer recognize : recognizers) {
    std::optional<RecognizedFailure> kind = recognize(err);
    if (!kind) continue;
    if (const auto* r = std::get_if<Refusal>(&*kind)) return failAPI(*r);
    if (const auto* s = std::get_if<StatusFailure>(&*kind)) {
      // Only the reason follows the status; the code stays "error". A 401 thus ends as
      // not_connected with exit 4.
      return end({.reason = reasonForStatus(s->status), .code = "error", .message = s->described});
    }
    if (const auto* u = std::get_if<UnreachableFailure>(&*kind)) {
      // The last status picks the code: 429 and 503 lead to the reason busy, anything else to
      // unreachable. All of them exit 3.
      std::string code = u->lastStatus == 429   ? "rate_limited"
                         : u->lastStatus == 503 ? "unavailable"
                                                : "server_unreachable";
      return end({.reason = reasonOf(code), .code = code, .message = u->text, .hint = "retry later"});
    }
    // std::get throws on any other alternative, so a new kind of RecognizedFailure needs its own
    // branch above this line.
    const auto& known = std::get<KnownFailure>(*kind);
    switch (known.kind) {
      case LocalFailure::SigningPinMoved:
        return end({.reason = "changed",
                    .code = "signing_pin_moved",
                    .message = known.text,
                    .hint = "run the same command again"});
      case LocalFailure::KeychainUnreachable:
        return diagnose("keychain_unreachable", known.text + ": this machine's connection is most likely stored there",
                        "run brev where it can reach the OS keychain (the desktop login it was connected from), or "
                        "unlock the keychain; do not connect again from here; tell the person you work for if "
                        "neither is possible");
    }
  }
  if (err.Is(ErrConfigDirNotUTF8)) return usageError(err.Message());
  // "error" has no row in the reason table, so whatever reaches this point ends as unexpected with
  // exit 1.
  return diagnose("error", err.Message(), "");
}

int output::failAPI(const Refusal& e) const {
  std::string hint = e.hint.value_or("");
  Fields fields;
  if (e.requestID) fields["request_id"] = *e.requestID;
  // Leaves early with the fixed text: of the refusal, only the request id is kept.
  if (e.code == "read_only") return readOnly(fieldOr(fields, "request_id"));
  std::string text = e.text();
  // A fixed sentence replaces the whole message, choices included; the service's text then
  // survives only as the detail. ambiguous_selection has no such sentence, which is what keeps its
  // choices visible.
  std::string message = text + ambiguousChoices(e);
  if (auto sentence = humanSentence(e)) {
    message = *sentence;
    fields["detail"] = serverSaid(text);
  }
  return end({.reason = reasonOf(e.code), .code = e.code, .message = message, .hint = hint, .fields = fields});
}

int output::readOnly(std::string_view requestID) const {
  Fields fields;
  if (!requestID.empty()) fields["request_id"] = std::string(requestID);
  return end(
      {.reason = "read_only",
       .code = "read_only",
       .message =
           "This Agent is Read only, so it saves, changes and deletes nothing. It can be turned off on the Agent's "
           "page.",
       .hint = "The person you work for can turn it off on the Agent's page: Agents, then this Agent, on the phone or "
               "in the browser. Do not ask again: an Ask does not change Read only.",
       .fields = fields});
}

int output::decryptFailed(const decryptFailure& f) const {
  // f.reason travels as "check" because end drops a field named "reason". When coordinates are
  // set, credential, login and field here replace theirs.
  Fields fields{{"stage", f.stage},        {"field", fieldNameOrEmpty(f.typ)}, {"field_id", f.secretID},
                {"credential", f.target},  {"login", f.identity},             {"check", f.reason}};
  return end(
      {.reason = "integrity", .code = "decrypt_failed", .message = f.message(), .hint = f.hint(), .fields = fields});
}

// The copy is shallow: it shares the App and the coordinates, and only its partial pointer may
// change. A partial without an uncertain form is kept.
output output::outcomeUncertain() const {
  output o = *this;
  if (partial != nullptr && partial->uncertain != nullptr) o.partial = partial->uncertain;
  return o;
}

int output::ackUncertain(std::string_view what) const {
  return outcomeUncertain().end(
      {.reason = "outcome_unknown",
       .code = "write_outcome_uncertain",
       .message = util::Sprintf("The %s acknowledgement was not reliable; outcome is uncertain", what),
       .hint = "Do not repeat the write or ask again by yourself. Look at what is stored, and at the Ask, first."});
}

// The flush result counts as much as the write's: buffered data may fail only when it is flushed.
util::Status output::writeData(std::string_view data) const {
  if (auto st = app->Stdout->Write(data); !st) return st;
  return app->Stdout->Flush();
}

int output::dataFailed(const util::Error& err) const {
  return diagnose("error", util::Sprintf("writing output: %v", err), "");
}

int output::emit(std::string_view data) const {
  if (auto st = writeData(data); !st) return dataFailed(st.error());
  return 0;
}

namespace {

template <class J>
int emitJSONValue(const output& out, const J& value) {
  std::string text;
  try {
    // The text is complete before stdout is touched, so a failed encoding leaves no partial JSON
    // there.
    text = util::JSONCompact(value);
  } catch (const std::exception& e) {
    (void)out.app->Stderr->Write(util::Sprintf("error: encoding output: %v\n", e.what()));
    return 1;
  }
  text.push_back('\n');
  return out.emit(text);
}

}  // namespace

int output::emitJSON(const nlohmann::json& value) const { return emitJSONValue(*this, value); }
int output::emitJSON(const nlohmann::ordered_json& value) const { return emitJSONValue(*this, value); }

// With a limit the sentence carries the number, and 1 gets its own singular wording. Without one,
// missing_ask_limit falls through to the table's sentence, which names no number.
std::optional<std::string> humanSentence(const Refusal& e) {
  if (e.code == "missing_ask_limit" && e.limit) {
    if (*e.limit == 1) {
      return std::string(
          "This Agent already has 1 Ask for a missing Credential waiting, as many as this Account allows. Add it or "
          "answer No, and it can ask again.");
    }
    return util::Sprintf(
        "This Agent already has %d Asks for missing Credentials waiting, as many as this Account allows. Add them "
        "or answer No, and it can ask again.",
        *e.limit);
  }
  const auto& table = sentenceByCode();
  if (auto it = table.find(e.code); it != table.end()) return it->second;
  return std::nullopt;
}

std::string ambiguousChoices(const Refusal& e) {
  if (e.code != "ambiguous_selection" || !e.choices) return "";
  std::string out = "; pick one of:";
  // Drops repeated options while out keeps the order in which they were first seen.
  std::set<std::string> written;
  auto add = [&](const std::string& option) {
    if (!written.insert(option).second) return;
    // The two spaces match the indent lineSafe gives continuation lines, so it adds none to these.
    out += "\n  ";
    out += option;
  };
  // Without an identity, login is empty and the joined option would begin with a space.
  auto trimSpaces = [](std::string s) {
    std::size_t b = s.find_first_not_of(' ');
    if (b == std::string::npos) return std::string();
    std::size_t e = s.find_last_not_of(' ');
    return s.substr(b, e - b + 1);
  };
  for (const RefusalChoice& choice : *e.choices) {
    std::string login = choice.identity ? "--login " + shellWord(*choice.identity) : std::string();
    bool gave = false;
    for (const std::string& field : choice.fields) {
      // A passphrase is never offered as an option. A choice with identity root and only that
      // field gives "--login root"; without an identity it gives nothing.
      if (field == "passphrase") continue;
      add(trimSpaces(login + " --field " + shellWord(fieldNameOrEmpty(field))));
      gave = true;
    }
    if (!gave && !login.empty()) add(login);
  }
  return out;
}

std::string serverSaid(std::string_view text) { return "the server said " + util::Quote(text); }

// Works on decoded characters, and needs a width of at least 1 from DecodeRune to advance.
// Backslashes are not doubled, so the original text cannot be recovered for certain.
std::string lineSafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto [r, width] = util::DecodeRune(text.substr(i));
    std::string_view raw = text.substr(i, width);
    i += width;
    if (r == U'\n') {
      out.push_back('\n');
      // Indents only where two spaces are not already there: "a\nhint: b" becomes "a\n  hint: b".
      if (text.substr(i, 2) != "  ") out += "  ";
      continue;
    }
    switch (r) {
      case U'\a': out += "\\a"; continue;
      case U'\b': out += "\\b"; continue;
      case U'\f': out += "\\f"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\v': out += "\\v"; continue;
      default: break;
    }
    // The remaining ASCII controls get two hex digits: 0x1b becomes \x1b.
    if (r < 0x20 || r == 0x7f) {
      out += "\\x";
      out.push_back(kHex[(r >> 4) & 0xF]);
      out.push_back(kHex[r & 0xF]);
    } else if ((r >= 0x80 && r <= 0x9f) || r == 0x2028 || r == 0x2029) {
      out += "\\u";
      for (int sh = 12; sh >= 0; sh -= 4) out.push_back(kHex[(r >> sh) & 0xF]);
    } else if (r == util::kRuneError && width == 1) {
      // Width 1 marks an undecodable byte, which is replaced. A real U+FFFD takes three bytes in
      // UTF-8 and is copied below.
      util::AppendRune(out, util::kRuneError);
    } else {
      out.append(raw);
    }
  }
  return out;
}

// Skips lines until the first "error: " line or a JSON object with a message. Only the first line
// of a human message is kept.
heldFailure heldDiagnostic(std::string_view text) {
  bool sawError = false;
  std::string message;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // Going one past the end stops the loop after the last line; start equal to the size still
    // yields one empty line, which matches nothing.
    start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (sawError) {
      // Once an error line is seen, only a hint can end the scan early; later JSON or error lines
      // are ignored.
      if (line.starts_with("hint: ")) return {message, std::string(line.substr(6))};
      continue;
    }
    if (line.starts_with("error: ")) {
      sawError = true;
      message = std::string(line.substr(7));
      continue;
    }
    if (!line.starts_with("{")) continue;
    // With exceptions off, malformed JSON comes back as discarded and the scan moves on.
    auto parsed = nlohmann::ordered_json::parse(line, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) continue;
    std::string msg, hint;
    bool ok = true;
    for (const auto& [k, v] : parsed.items()) {
      std::string* dst = util::EqualFoldASCII(k, "message") ? &msg : util::EqualFoldASCII(k, "hint") ? &hint : nullptr;
      if (dst == nullptr || v.is_null()) continue;
      // A message or hint that is neither string nor null disqualifies the whole line.
      if (!v.is_string()) {
        ok = false;
        break;
      }
      *dst = v.get<std::string>();
    }
    if (ok && !msg.empty()) return {msg, hint};
  }
  if (sawError) return {message, ""};
  // No failure was recognized, so the whole trimmed text serves as the message.
  return {std::string(util::TrimSpace(text)), ""};
}

}  // namespace brev::cli
