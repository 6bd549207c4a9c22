// A test-only program that lets the cross-check suite hold the rule for Group names an Agent writes against
// Python's own Unicode tables: one name per line on stdin as hex bytes (so that any byte can be sent), one
// line on stdout per name: "allowed", or the refusal.
#include <iostream>
#include <string>

#include "cli/write/credgroup.h"

namespace {

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

int main() {
  std::string line;
  std::string answers;
  while (std::getline(std::cin, line)) {
    std::string name;
    for (std::size_t i = 0; i + 1 < line.size(); i += 2) {
      name.push_back(static_cast<char>(nibble(line[i]) * 16 + nibble(line[i + 1])));
    }
    std::string refusal = brev::cli::agentGroupNameRefusal("group create", name);
    answers += refusal.empty() ? "allowed" : refusal;
    answers += "\n";
  }
  std::cout << answers << std::flush;
  return 0;
}
