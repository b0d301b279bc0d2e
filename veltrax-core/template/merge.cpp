/*
 * Folds the declarations of a chain's files into one list in two passes. The first walks the files
 * by reference distance from the entry, found by a breadth-first search, and fixes the winning
 * declaration of each name while checking later ones against it. The second walks them in chain
 * order and decides only where each winner stands. Both work on views and pointers into the
 * caller's `files`, and no declaration is copied before the second pass.
 */
#include "veltrax-core/template/merge.hpp"

#include <algorithm>
#include <cstddef>
#include <deque>
#include <limits>
#include <map>
#include <numeric>
#include <set>

namespace veltrax::core {

namespace {

std::string_view items_word(const std::optional<ItemType>& items) {
  return items ? word(*items) : std::string_view("none");
}

// Reference steps from the entry to each file; unreached files get the
// largest value.
std::vector<std::size_t> depths_of(const std::vector<LoadedTemplate>& files) {
  constexpr std::size_t kUnreached = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t> depth(files.size(), kUnreached);
  if (files.empty()) return depth;
  std::map<std::string_view, std::size_t> position;
  // `emplace` keeps the first index given for a name, so where two files share a name a reference
  // leads to the earlier one.
  for (std::size_t i = 0; i < files.size(); ++i) position.emplace(files[i].name, i);
  std::deque<std::size_t> queue{0};
  depth[0] = 0;
  while (!queue.empty()) {
    const std::size_t at = queue.front();
    queue.pop_front();
    for (const std::string& name : files[at].references) {
      const auto it = position.find(name);
      // A file that already has a depth is not queued again, so references that form a cycle still
      // end. The queue hands files out nearest first, which makes the first depth given the
      // smallest: if the entry references a and b, and a references b, then b stays at 1.
      if (it == position.end() || depth[it->second] != kUnreached) continue;
      depth[it->second] = depth[at] + 1;
      queue.push_back(it->second);
    }
  }
  return depth;
}

}  // namespace

TemplateError chain_conflict_error(std::string_view variable, ChainAttribute attribute,
                                   std::string_view first_word, std::string_view first_template,
                                   std::string_view second_word, std::string_view second_template) {
  return template_error::ChainConflict{std::string(variable),    attribute,
                                       std::string(first_word),  std::string(first_template),
                                       std::string(second_word), std::string(second_template)};
}

std::expected<std::vector<TemplateVariable>, TemplateError> merge_chain_variables(
    const std::vector<LoadedTemplate>& files) {
  const std::vector<std::size_t> depth = depths_of(files);
  std::vector<std::size_t> visit(files.size());
  std::iota(visit.begin(), visit.end(), std::size_t{0});
  // The sort has to be stable for ties to keep chain order: depths 0, 2, 1, 1 are visited as files
  // 0, 2, 3, 1.
  std::ranges::stable_sort(visit,
                           [&](std::size_t a, std::size_t b) { return depth[a] < depth[b]; });

  std::map<std::string_view, const TemplateVariable*> chosen;
  for (const std::size_t at : visit) {
    for (const TemplateVariable& declaration : files[at].variables) {
      const auto [it, first] = chosen.emplace(declaration.name, &declaration);
      if (first) continue;
      const TemplateVariable& winner = *it->second;
      if (declaration.type != winner.type) {
        return std::unexpected(chain_conflict_error(declaration.name, ChainAttribute::type,
                                                    word(winner.type), winner.declared_in,
                                                    word(declaration.type), files[at].name));
      }
      if (declaration.items != winner.items) {
        return std::unexpected(chain_conflict_error(declaration.name, ChainAttribute::items,
                                                    items_word(winner.items), winner.declared_in,
                                                    items_word(declaration.items), files[at].name));
      }
    }
  }

  std::vector<TemplateVariable> merged;
  std::set<std::string_view> placed;
  for (const LoadedTemplate& file : files) {
    for (const TemplateVariable& declaration : file.variables) {
      // What is pushed is the winner, which may come from a later file than the one that fixes the
      // place. `at` finds every name because the first pass entered them all.
      if (placed.insert(declaration.name).second) merged.push_back(*chosen.at(declaration.name));
    }
  }
  return merged;
}

}  // namespace veltrax::core
