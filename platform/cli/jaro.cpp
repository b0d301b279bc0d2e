/*
 * Finds the known words that look most like a mistyped one. `jaro` scores two texts from 0 to 1 by
 * the code points they share at nearby positions and by how many of those are out of order.
 * `similar_words` keeps the words that score well, worst first, and `closest_word` takes the last
 * of them.
 */
#include "platform/cli/jaro.hpp"

#include <algorithm>
#include <utility>

#include "platform/cli/utf8.hpp"

namespace veltrax::platform::cli {

double jaro(std::string_view a_text, std::string_view b_text) {
  const std::u32string a = code_points(a_text);
  const std::u32string b = code_points(b_text);
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;

  // Matches may lie at most half the longer length, less one, apart: 2 for six letters, 0 for up
  // to three.
  std::size_t range = std::max(a.size(), b.size()) / 2;
  range = range > 0 ? range - 1 : 0;

  std::vector<bool> a_flags(a.size(), false), b_flags(b.size(), false);
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::size_t lo = i > range ? i - range : 0;
    const std::size_t hi = std::min(b.size(), i + range + 1);
    for (std::size_t j = lo; j < hi; ++j) {
      // Each position of `b` is matched at most once, so repeated letters do not count twice.
      if (!b_flags[j] && a[i] == b[j]) {
        a_flags[i] = b_flags[j] = true;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0) return 0.0;

  // Walks the matched letters of both texts in order; both have equally many, so `j` stays in
  // range. MARTHA and MARHTA match in all six letters and differ at two places, which makes one
  // transposition: (1 + 1 + 5/6) / 3 is about 0.944.
  std::size_t transpositions = 0;
  std::size_t j = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!a_flags[i]) continue;
    while (!b_flags[j]) ++j;
    if (a[i] != b[j]) ++transpositions;
    ++j;
  }
  transpositions /= 2;

  const double m = static_cast<double>(matches);
  return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) +
          (m - static_cast<double>(transpositions)) / m) /
         3.0;
}

std::vector<std::string> similar_words(std::string_view given,
                                       const std::vector<std::string>& words) {
  std::vector<std::pair<double, std::string>> scored;
  for (const auto& w : words) {
    const double score = jaro(given, w);
    if (score > 0.7) scored.emplace_back(score, w);
  }
  // Ascending and stable, so among equal scores the word listed last is the one `closest_word`
  // returns.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<std::string> out;
  for (auto& s : scored) out.push_back(std::move(s.second));
  return out;
}

std::optional<std::string> closest_word(std::string_view given,
                                        const std::vector<std::string>& words) {
  auto candidates = similar_words(given, words);
  if (candidates.empty()) return std::nullopt;
  return candidates.back();
}

}  // namespace veltrax::platform::cli
