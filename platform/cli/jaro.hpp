// The similarity the parser uses to suggest the word a user probably meant.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrax::platform::cli {

// The Jaro similarity of two texts, counted in characters: 1 for equal
// texts, 0 when nothing matches.
double jaro(std::string_view a, std::string_view b);

// The words scoring above 0.7 against `given`, least similar first (equal
// scores keep the words' order).
std::vector<std::string> similar_words(std::string_view given,
                                       const std::vector<std::string>& words);

// The most similar of them; of two equal scores, the word listed later.
std::optional<std::string> closest_word(std::string_view given,
                                        const std::vector<std::string>& words);

}  // namespace veltrax::platform::cli
