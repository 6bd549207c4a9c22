// A test-only program that lets the cross-check suite hold normalizeMatchers against Python's own Unicode
// lower-casing: one JSON list of matcher values per line on stdin, one JSON object {"matchers": [...],
// "refusal": "..."} per line on stdout.
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/vault/matchers.h"


int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    auto values = nlohmann::json::parse(line).get<std::vector<std::string>>();
    brev::cli::normalizedMatchers got = brev::cli::normalizeMatchers(values);
    std::cout << nlohmann::json{{"matchers", got.matchers}, {"refusal", got.refusal}}.dump() << "\n" << std::flush;
  }
  return 0;
}
