// Reason words: why a command ended, and the exit code that tells the caller who acts next (0 done, 1 stop
// and report, 2 change the command, 3 wait and retry, 4 connect again, 5 the person acts). The service's
// problem codes and the program's own failure codes map to a reason word through one table.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace brev::cli {

// Reason word → exit code (21 words).
const std::map<std::string, int, std::less<>>& exitByReason();
// Problem or failure code → reason word (102 codes).
const std::map<std::string, std::string, std::less<>>& reasonByCode();
// Code → the fixed sentence that replaces the service's own text (9 codes).
const std::map<std::string, std::string, std::less<>>& sentenceByCode();

// The reason word of a code; "unexpected" for a code the table does not know.
std::string reasonOf(std::string_view code);
// The exit code of a reason word; 1 for a word the table does not know.
int exitOf(std::string_view reason);
// exitOf(reasonOf(code)): what a handler returns after it printed a failure with that code by other means.
int exitForCode(std::string_view code);
// "reason: <word>", the last line of every human error block (without the newline).
std::string reasonLine(std::string_view reason);
// The reason for an HTTP status that did not come from the service: 401 not_connected, 403 and 404
// unreachable, anything else unexpected.
std::string reasonForStatus(int status);

}  // namespace brev::cli
