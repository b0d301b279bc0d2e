// Prints the operations table as JSON lines, {"key":...,"document":...}, for
// the check of every document against GitHub's published schema.
#include <iostream>

#include <nlohmann/json.hpp>

#include "veltrax-github-projects/operations.hpp"

int main() {
  for (const auto& operation : veltrax::github::OPERATIONS) {
    std::cout << nlohmann::json{{"key", operation.key}, {"document", *operation.document}}.dump()
              << "\n";
  }
  return 0;
}
