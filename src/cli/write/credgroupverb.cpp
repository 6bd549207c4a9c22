// The five verbs of brev group, each acting on the organizing view just read. Lookups by name compare as
// the service does (sameName) and the first match in the view's order wins. Only a failed service write
// comes back as an error, for the organizing loop to judge; every other ending goes through the output.
#include <nlohmann/json.hpp>

#include "api/agentrecords.h"
#include "cli/core/askoptions.h"
#include "cli/vault/graphnames.h"
#include "cli/write/credgroup.h"
#include "client/records.h"
#include "util/format.h"
#include "util/strings.h"

namespace brev::cli {

namespace {

const api::CredentialGroup* groupNamed(const client::Organizing& view, std::string_view name) {
  for (const auto& g : view.Groups) {
    if (sameName(g.Name, name)) return &g;
  }
  return nullptr;
}

const api::OrganizingCredential* credentialNamed(const client::Organizing& view, std::string_view name) {
  for (const auto& cred : view.Credentials) {
    if (sameName(cred.Name, name)) return &cred;
  }
  return nullptr;
}

// The Group a Credential is in: the first Group of the view with its group id; none for a null id or one
// that names no Group of the view.
std::optional<std::string> groupOf(const client::Organizing& view, const api::OrganizingCredential& cred) {
  if (!cred.GroupId) return std::nullopt;
  for (const auto& g : view.Groups) {
    if (g.Id == *cred.GroupId) return g.Name;
  }
  return std::nullopt;
}

nlohmann::ordered_json nameOrNull(const std::optional<std::string>& name) {
  return name ? nlohmann::ordered_json(*name) : nlohmann::ordered_json(nullptr);
}

int listJSON(const output& out, const client::Organizing& view) {
  nlohmann::ordered_json groups = nlohmann::ordered_json::array();
  for (const auto& g : view.Groups) groups.push_back({{"group", g.Name}, {"credentials", g.Targets}});
  nlohmann::ordered_json creds = nlohmann::ordered_json::array();
  for (const auto& cred : view.Credentials) {
    nlohmann::ordered_json addresses = nlohmann::ordered_json::array();
    for (const auto& m : api::Elements(cred.Matchers)) addresses.push_back(m);
    creds.push_back({{"credential", cred.Name}, {"addresses", addresses}, {"group", nameOrNull(groupOf(view, cred))}});
  }
  nlohmann::ordered_json obj;
  obj["until"] = utcSeconds(view.Until);
  obj["groups"] = std::move(groups);
  obj["credentials"] = std::move(creds);
  return out.emitJSON(obj);
}

// A Credential's addresses as one column: joined by a space, "-" for none. An address holding a character
// that does not print is quoted, as any other column from the service.
std::string addressColumn(const api::OrganizingCredential& cred) {
  std::vector<std::string> shown;
  for (const auto& m : api::Elements(cred.Matchers)) shown.push_back(listText(m));
  return shown.empty() ? std::string("-") : util::Join(shown, " ");
}

}  // namespace

const std::map<std::string, groupAct, std::less<>>& groupVerbs() {
  static const std::map<std::string, groupAct, std::less<>> verbs{
      {"list", {0, &groupRun::list}},
      {"create", {1, &groupRun::create}},
      {"rename", {2, &groupRun::rename}},
      {"delete", {1, &groupRun::remove}},
      {"move", {1, &groupRun::move}},
  };
  return verbs;
}

util::Result<int> groupRun::list(const client::Organizing& view) {
  if (out.json) return listJSON(out, view);
  std::string text;
  for (const auto& g : view.Groups) text += util::Sprintf("%s\t%d\n", util::Quote(g.Name), g.Targets);
  text += "\n";
  for (const auto& cred : view.Credentials) {
    text += util::Sprintf("%s\t%s\t%s\n", graphNameText(cred.Name), addressColumn(cred),
                          groupColumn(groupOf(view, cred)));
  }
  if (int code = out.emit(text); code != 0) return code;
  (void)app->Stderr->Write(util::Sprintf("organizing until %s\n", localClock(view.Until)));
  return 0;
}

util::Result<int> groupRun::create(const client::Organizing& view) {
  const std::string& name = positional[0];
  if (groupNamed(view, name) != nullptr) return takenName(name);
  auto created = c->CreateGroup(api::Context{}, name);
  if (!created) return util::Fail(created.error());
  if (out.json) return out.emitJSON(nlohmann::ordered_json{{"group", created->Name}});
  return out.emit(util::Sprintf("created %q\n", created->Name));
}

util::Result<int> groupRun::rename(const client::Organizing& view) {
  const api::CredentialGroup* group = groupNamed(view, positional[0]);
  if (group == nullptr) return noGroup(positional[0]);
  // Another case of the Group's own name is a rename, not a clash.
  if (const auto* other = groupNamed(view, positional[1]); other != nullptr && other->Id != group->Id) {
    return takenName(positional[1]);
  }
  const std::string was = group->Name;
  auto renamed = c->RenameGroup(api::Context{}, group->Id, positional[1]);
  if (!renamed) return util::Fail(renamed.error());
  if (out.json) return out.emitJSON(nlohmann::ordered_json{{"group", renamed->Name}, {"was", was}});
  return out.emit(util::Sprintf("renamed %q to %q\n", was, renamed->Name));
}

util::Result<int> groupRun::remove(const client::Organizing& view) {
  const api::CredentialGroup* group = groupNamed(view, positional[0]);
  if (group == nullptr) return noGroup(positional[0]);
  if (auto st = c->DeleteGroup(api::Context{}, group->Id); !st) return util::Fail(st.error());
  // Reported from the view's record: what the Group held before it went.
  if (out.json) return out.emitJSON(nlohmann::ordered_json{{"deleted", group->Name}, {"credentials", group->Targets}});
  if (int code = out.emit(util::Sprintf("deleted %q\n", group->Name)); code != 0) return code;
  (void)app->Stderr->Write(
      util::Sprintf("Its %d Credentials are in no Group now; none was deleted.\n", group->Targets));
  return 0;
}

util::Result<int> groupRun::move(const client::Organizing& view) {
  const api::OrganizingCredential* cred = credentialNamed(view, positional[0]);
  if (cred == nullptr) {
    return out.diagnose("not_found", util::Sprintf("no Credential %s in this Account", shellWord(positional[0])),
                        "brev group list shows every Credential by its name");
  }
  const api::CredentialGroup* group = nullptr;
  if (!none) {
    group = groupNamed(view, to);
    if (group == nullptr) return noGroup(to);
  }
  std::optional<std::string> groupID, groupName;
  if (group != nullptr) {
    groupID = group->Id;
    groupName = group->Name;
  }
  auto moved = c->MoveToGroup(api::Context{}, cred->Id, groupID);
  if (!moved) return util::Fail(moved.error());
  if (out.json) return out.emitJSON(nlohmann::ordered_json{{"credential", moved->Name}, {"group", nameOrNull(groupName)}});
  return out.emit(util::Sprintf("moved %s to %s\n", graphNameText(moved->Name),
                                groupName ? util::Quote(*groupName) : std::string("no Group")));
}

int groupRun::noGroup(std::string_view name) const {
  return out.diagnose("not_found", util::Sprintf("no Group %q in this Account", name),
                      "brev group list shows every Group; brev group create <name> makes one");
}

int groupRun::takenName(std::string_view name) const {
  return out.diagnose("conflict", util::Sprintf("a Group %q exists already", name),
                      "names compare ignoring case; pick another name, or move the Credentials into that Group");
}

}  // namespace brev::cli
