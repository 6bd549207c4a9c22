/*
 * Hands opened fields to the caller, each either as a value on stdout or as a file whose path is
 * printed. prepareDelivery does the work for one login: it refuses what cannot be delivered,
 * writes the files and collects values, JSON forms and notes in a deliveredMethod.
 * deliverRetrieval prints one login and deliverGroups several, and neither prints data until its
 * logins are prepared. Both then arm the reaper, warn about an unused --ttl, emit the data and
 * call the recorder, in that order. Files written for a login that fails are withdrawn again.
 */
#include "cli/read/deliver.h"

#include <nlohmann/json.hpp>

#include "api/retrievalrecords.h"
#include "cli/core/tables.h"
#include "cli/read/reap.h"
#include "cli/vault/graphnames.h"
#include "keymaterial/keymaterial.h"
#include "util/format.h"
#include "util/json.h"

namespace brev::cli {

// Rounds up to a whole second, so a file does not expire before its ttl is over: 12:00:00.25 plus
// 60 seconds gives 12:01:01, while 12:00:00 plus 60 seconds stays 12:01:00.
util::Time deliveryExpiry(util::Time now, util::Duration ttl) {
  util::Time t = now.Add(ttl).UTC();
  if (t.nsec != 0) {
    t.sec += 1;
    t.nsec = 0;
  }
  return t;
}

std::string outputName(std::string_view type) { return type == "config-file" ? "file" : std::string(type); }

// For verb get and type pgp-key the text starts with "get: writing the pgp-key file:"; a
// config-file reads "the file", which avoids "the file file".
std::string fileWriteFailure(std::string_view verb, std::string_view type, const util::Error& err) {
  std::string name = outputName(type);
  std::string what = name == "file" ? std::string("the file") : "the " + name + " file";
  return util::Sprintf("%s: writing %s: %v", verb, what, err);
}

// A config-file is readable by its owner and not writable; other types are readable and writable
// by the owner. Group and others get no access.
mode_t deliveryFileMode(std::string_view type) { return type == "config-file" ? 0400 : 0600; }

// The name in the retrieval wins; the name the user typed fills in when there is no retrieval or
// its name is empty.
std::string deliveredMethod::credential() const {
  if (retrieval != nullptr && !retrieval->Target.Name.empty()) return retrieval->Target.Name;
  return nameAsked;
}

std::string deliveredMethod::login() const {
  if (retrieval != nullptr && !retrieval->Identity.Name.empty()) return retrieval->Identity.Name;
  return "default";
}

std::string deliveryBaseName(const deliveredMethod& m, std::string_view type) {
  // The names come from the service: they are cut to fit, never the type that ends the name.
  return delivery::FileName(m.credential() + "-" + m.login(), "-" + std::string(type));
}

// The order of the tests is the precedence: --stdout beats --out, and --out beats the default of
// the type. Types outside stdoutFields go to a file.
bool deliveryOpts::toFile(std::string_view type) const {
  if (toStdout) return false;
  if (!outPath.empty()) return true;
  return !stdoutFields().contains(type);
}

namespace {

// With "+" as separator, password and totp become "password+totp". asOutput decides whether
// config-file is shown as "file" or under its own type.
std::string joinTypes(const std::vector<std::string>& types, std::string_view sep, bool asOutput) {
  std::string out;
  for (const std::string& t : types) {
    if (!out.empty()) out += sep;
    out += asOutput ? outputName(t) : t;
  }
  return out;
}

// Refusals that only the opened fields reveal; nothing is written before them.
step<> refuseDeliveryChannel(const output& out, const std::vector<std::string>& types, const deliveryOpts& opts) {
  bool fileField = std::find(types.begin(), types.end(), "config-file") != types.end();
  if (fileField && opts.toStdout) {
    return ended(out.usageError(
        "get: --stdout is refused for a file field: its content never goes on stdout; drop --stdout (the path of "
        "the file is printed) or use --out <path>"));
  }
  // One path cannot hold several fields, so the count must be exactly one; an empty login is
  // refused as well.
  if (!opts.outPath.empty() && types.size() != 1) {
    return ended(out.usageError(util::Sprintf(
        "get: --out writes exactly one field, but this login holds %s; name one with --field, or use --stdout",
        joinTypes(types, "+", false))));
  }
  return {};
}

// The primary fingerprint of a pgp-key field, which must open without a passphrase to be handed over; empty
// without one.
step<std::string> pgpDeliveryFingerprint(const output& out, const openedTable& opened) {
  // Runs before the first file is written, so a key that cannot be parsed ends the delivery with
  // nothing to withdraw.
  auto it = opened.find("pgp-key");
  if (it == opened.end()) return std::string();
  auto key = keymaterial::ParsePGP(it->second.value);
  if (!key) {
    return ended(out.diagnose("decrypt_failed",
                              "the pgp-key field cannot be opened here: the person you work for re-saves it without a "
                              "passphrase",
                              "Do not retry; tell the person you work for"));
  }
  return std::move(key->Fingerprint);
}

std::string fileDeliveryNote(std::string_view type, const std::optional<util::Time>& expiry) {
  if (expiry) {
    return util::Sprintf("note: %s delivered to file; expires_at %s \u2014 deleted then (brev clean removes it sooner)",
                         type, *util::FormatRFC3339(*expiry));
  }
  return util::Sprintf("note: %s delivered to file; no auto-delete (--ttl 0) \u2014 remove with brev clean", type);
}

// Writes one field and records it in m: the delivery for a later withdrawal, the path in place of
// the value, and a JSON object with path and expiry. The content itself goes into the file alone.
step<> deliverFile(App& app, const output& out, deliveredMethod& m, const std::string& type,
                   const openedSecret& field, const deliveryOpts& opts, const std::string& fingerprint) {
  const std::string dir = delivery::Dir(opts.configDir);
  auto bytes = util::AsBytes(field.value);
  auto d = opts.outPath.empty()
               ? delivery::DeliverWithMode(dir, deliveryBaseName(m, type), bytes, m.expiresAt, deliveryFileMode(type))
               : delivery::DeliverAtWithMode(dir, opts.outPath, bytes, m.expiresAt, deliveryFileMode(type));
  if (!d) {
    // Takes back the files this login wrote earlier, so the caller has only other logins to care
    // for.
    withdrawDelivered(app, m);
    return ended(out.diagnose("delivery_failed",
                              fileWriteFailure("get", type, d.error()), ""));
  }
  m.written.push_back(*d);
  // Each type adds exactly one entry to values, here or in prepareDelivery, because
  // appendFieldLines pairs types and values by index.
  m.values.emplace_back(d->FilePath);
  // Members in name order: expires_at, fingerprint, path.
  nlohmann::json j = nlohmann::json::object();
  j["path"] = d->FilePath;
  // A null expires_at tells JSON readers that the file is not deleted automatically.
  j["expires_at"] = m.expiresAt ? nlohmann::json(*util::FormatRFC3339(*m.expiresAt)) : nlohmann::json(nullptr);
  if (type == "pgp-key") {
    j["fingerprint"] = fingerprint;
    m.notes.push_back("note: pgp-key primary fingerprint " + fingerprint);
  }
  m.secretsJSON[outputName(type)] = util::JSONCompact(j);
  m.notes.push_back(fileDeliveryNote(type, m.expiresAt));
  return {};
}

// Stays silent as soon as one login wrote a file, since the ttl then applied to something. The
// hint about --out is given for a single login, as one path cannot serve several.
void warnUnappliedTTL(App& app, const std::vector<deliveredMethod>& logins, const deliveryOpts& opts) {
  if (!opts.ttlGiven) return;
  for (const deliveredMethod& m : logins) {
    if (!m.written.empty()) return;
  }
  std::string line = "warning: --ttl applies to files only, and every field here prints to stdout, so nothing expires";
  if (logins.size() == 1) line += "; add --out to deliver to a file";
  (void)app.Stderr->Write(line + "\n");
}

// {"<output name>":<JSON form>,...}, members in name order, built in wiping memory.
util::SecretString fieldsObject(const deliveredMethod& m) {
  util::SecretString s = "{";
  for (const auto& [name, json] : m.secretsJSON) {
    // A size of 1 means that just the opening brace is there, so the first member gets no comma.
    if (s.size() > 1) s += ",";
    s += util::JSONQuote(name);
    s += ":";
    s += json;
  }
  s += "}";
  return s;
}

void printNotes(App& app, const deliveredMethod& m) {
  for (const std::string& note : m.notes) (void)app.Stderr->Write(note + "\n");
}

// "<output name>\t<value or path>" per field, in type order.
void appendFieldLines(util::SecretString& s, const deliveredMethod& m) {
  for (size_t i = 0; i < m.types.size(); ++i) {
    s += outputName(m.types[i]);
    s += "\t";
    s += m.values[i];
    s += "\n";
  }
}

}  // namespace

// Goes on after a failure, so one file that cannot be removed does not keep the rest in place.
// Each failure is a warning on stderr and leaves the exit code to the caller.
void withdrawDelivered(App& app, const deliveredMethod& m) {
  for (const delivery::Delivery& d : m.written) {
    auto st = delivery::Withdraw(d.FilePath, d.MetaPath, d.CreatedAt);
    if (st) continue;
    (void)app.Stderr->Write(util::Sprintf(
        "warning: get: removing the delivered file %s: %v \u2014 it stays tracked: brev clean removes it%s\n",
        d.FilePath, st.error(), m.expiresAt ? ", and its TTL is the backstop" : " (--ttl 0: nothing else will)"));
  }
}

// A reaper is needed if some login has both a written file and an expiry; stdout values and files
// kept with --ttl 0 do not count. Failing to start it is a warning, because the delivery itself
// succeeded.
void armDeliveryReaper(App& app, const std::string& configDir, const std::vector<deliveredMethod>& logins) {
  bool needed = false;
  for (const deliveredMethod& m : logins) needed = needed || (!m.written.empty() && m.expiresAt);
  if (!needed) return;
  if (auto st = armReaper(app, delivery::Dir(configDir)); !st) {
    (void)app.Stderr->Write(util::Sprintf(
        "warning: could not start the delivery reaper: %v \u2014 any later brev run (or brev clean) still removes it\n",
        st.error()));
  }
}

// The result keeps a pointer to retrieval, which must therefore outlive it. Both refusals come
// before the first write, and on failure no file of this login is meant to remain.
step<deliveredMethod> prepareDelivery(App& app, const output& out, const api::Retrieval& retrieval,
                                      const openedTable& opened, std::string_view nameAsked,
                                      const deliveryOpts& opts) {
  deliveredMethod m;
  m.retrieval = &retrieval;
  m.nameAsked = std::string(nameAsked);
  for (const auto& [type, field] : opened) m.types.push_back(type);  // the table's order is byte order
  if (auto refused = refuseDeliveryChannel(out, m.types, opts); !refused) return ended(refused.error());
  auto fingerprint = pgpDeliveryFingerprint(out, opened);
  if (!fingerprint) return ended(fingerprint.error());
  // One expiry is computed for the whole login, so its files share it. A ttl of zero leaves it
  // empty, which means no automatic deletion.
  if (opts.ttl > util::Duration::zero()) m.expiresAt = deliveryExpiry(app.now(), opts.ttl);
  for (const std::string& type : m.types) {
    // The lookup cannot miss, since types was filled from this same table.
    const openedSecret& field = opened.find(type)->second;
    if (opts.toFile(type)) {
      if (auto written = deliverFile(app, out, m, type, field, opts, *fingerprint); !written) {
        return ended(written.error());
      }
      continue;
    }
    m.values.push_back(field.value);
    m.secretsJSON[outputName(type)] = field.json;
    if (field.expiresIn) m.codeExpiresIn = field.expiresIn;
  }
  return m;
}

// The single login is put into a vector because the reaper, the warning and the recorder take a
// list.
int deliverRetrieval(App& app, const output& out, const api::Retrieval& retrieval, const openedTable& opened,
                     std::string_view nameAsked, const deliveryOpts& opts) {
  auto prepared = prepareDelivery(app, out, retrieval, opened, nameAsked, opts);
  if (!prepared) return prepared.error();
  std::vector<deliveredMethod> logins;
  logins.push_back(std::move(*prepared));
  const deliveredMethod& m = logins[0];
  // Armed before printing, so files with an expiry are already taken care of if the output fails.
  armDeliveryReaper(app, opts.configDir, logins);
  warnUnappliedTTL(app, logins, opts);
  util::SecretString data;
  if (out.json) {
    data = "{\"fields\":";
    data += fieldsObject(m);
    data += "}\n";
  } else {
    // The notes are for text output; in JSON the path, expiry and fingerprint are members of the
    // field objects.
    printNotes(app, m);
    // A lone field is printed bare, without its name, so the output can be used directly as the
    // value or path. Two or more fields need the name in front to tell them apart.
    if (m.types.size() == 1) {
      data = m.values[0];
      data += "\n";
    } else {
      appendFieldLines(data, m);
    }
  }
  if (int code = out.emit(data)) return code;
  // Runs after the data has been emitted, so a delivery whose output failed is not recorded.
  if (opts.recorder) opts.recorder(logins);
  return 0;
}

// Delivers several logins as a unit: if the second of two fails, deliverFile has withdrawn the
// second's files, the loop below withdraws the first's, and no data is printed.
int deliverGroups(App& app, const output& out, const std::vector<handedGroup>& groups, const deliveryOpts& opts) {
  std::vector<deliveredMethod> logins;
  for (const handedGroup& g : groups) {
    const api::Retrieval& r = *g.retrieval;
    methodCoords coords{r.Target.Name, r.Identity.Name, r.AuthMethod.Type};
    // A copy of out that names the login at hand in its error reports. It points to coords, so it
    // must not outlive this round of the loop.
    output at = out;
    at.method = &coords;
    auto prepared = prepareDelivery(app, at, r, *g.opened, g.nameAsked, opts);
    if (!prepared) {
      // The failing one has withdrawn its own files; the earlier ones go now.
      for (const deliveredMethod& done : logins) withdrawDelivered(app, done);
      return prepared.error();
    }
    logins.push_back(std::move(*prepared));
  }
  armDeliveryReaper(app, opts.configDir, logins);
  warnUnappliedTTL(app, logins, opts);
  util::SecretString data;
  if (out.json) {
    // Assembled by hand in a SecretString because the fields hold secret values; the members of
    // each object stay in name order: credential, fields, login.
    data = "{\"credentials\":[";
    for (size_t i = 0; i < logins.size(); ++i) {
      const api::Retrieval& r = *logins[i].retrieval;
      if (i > 0) data += ",";
      data += "{\"credential\":" + util::JSONQuote(r.Target.Name) + ",\"fields\":";
      data += fieldsObject(logins[i]);
      data += ",\"login\":" + util::JSONQuote(r.Identity.Name) + "}";
    }
    data += "]}\n";
  } else {
    for (const deliveredMethod& m : logins) printNotes(app, m);
    for (size_t i = 0; i < logins.size(); ++i) {
      const api::Retrieval& r = *logins[i].retrieval;
      // A blank line separates the logins, with none before the first.
      if (i > 0) data += "\n";
      // The names are the service's: quoted when they do not print, so no name forges a line of its own.
      data += util::Sprintf("%s\t%s\t%s\n", listText(r.Target.Name), listText(r.Identity.Name),
                            joinTypes(logins[i].types, "+", true));
      appendFieldLines(data, logins[i]);
    }
  }
  if (int code = out.emit(data)) return code;
  if (opts.recorder) opts.recorder(logins);
  return 0;
}

}  // namespace brev::cli
