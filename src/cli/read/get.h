// get and its one-time-code road.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "cli/core/app.h"
#include "cli/core/askoptions.h"
#include "cli/core/output.h"

namespace brev::cli {

// What get passes to the one-time-code road.
struct codeRequest {
  std::string name;
  std::string login;
  std::int64_t minValidity = 5;
  std::int64_t timeout = 0;
  std::string token;  // the --token flag as given
  bool noWait = false;
  std::string ask;    // --ask, trimmed
  bool again = false;
  askOptions options;
};

// The refusal of a --min-validity (seconds a one-time code must still be good for) outside 0..30:
// "<command>: --min-validity must be between 0 and 30 seconds", or nothing.
std::string minValidityRefusal(std::string_view command, std::int64_t seconds);

// brev get <name> --field totp: the current one-time code, computed by the service.
int getCode(App& app, const output& out, const codeRequest& req);

// Prints a one-time code: the code line, or {"fields":{"totp":{"code","expires_in"}}} with --json.
int printTotpCode(const output& out, std::string_view code, std::int64_t expiresIn);

}  // namespace brev::cli
