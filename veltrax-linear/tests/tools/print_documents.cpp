// Prints the Linear source's fixed documents as one JSON object, name to
// text, for the check against Linear's published schema.
#include <iostream>

#include <nlohmann/json.hpp>

#include "veltrax-linear/documents.hpp"

int main() {
  nlohmann::ordered_json documents = nlohmann::ordered_json::object();
  for (const auto& [name, text] : veltrax::linear::kLinearDocuments) {
    documents[std::string(name)] = std::string(text);
  }
  std::cout << documents.dump(2) << "\n";
  return 0;
}
