// Prints the Linear source's fixed documents as one JSON object, name to
// text, for the check against Linear's published schema, and after them each
// one that can ask the team lookup beside it in that form, named
// `team_context_query+NAME`.
#include <iostream>

#include <nlohmann/json.hpp>

#include "veltrax-linear/documents.hpp"

int main() {
  nlohmann::ordered_json documents = nlohmann::ordered_json::object();
  for (const auto& [name, text] : veltrax::linear::kLinearDocuments) {
    documents[std::string(name)] = std::string(text);
  }
  for (const auto& [name, text] : veltrax::linear::kLinearDocuments) {
    if (auto folded = veltrax::linear::with_team_lookup(text)) {
      documents["team_context_query+" + std::string(name)] = *folded;
    }
  }
  std::cout << documents.dump(2) << "\n";
  return 0;
}
