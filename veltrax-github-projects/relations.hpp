// The two relations a write edits between issues of the board: an issue's
// blocked-by relations, brought to a wanted list by difference, and the
// sub-issue link that files an issue under its project's issue. Mutations go
// one at a time, each answer checked to name the two issues sent; the first
// failure ends the edit and what was sent before it stays on GitHub.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "veltrax-plugin-api/source.hpp"

namespace veltrax::github {

struct GitHubProjectsSource;
class LandedWrites;

// What is known of an issue's blockers before a sync.
struct CurrentBlockers {
  enum class Variant { none, unknown, held };
  Variant variant = Variant::unknown;
  std::vector<nlohmann::json> nodes;  // held only: related-issue nodes

  // A new issue: it has none.
  static CurrentBlockers new_issue() { return {Variant::none, {}}; }
  // Read from GitHub, every page, before the first mutation.
  static CurrentBlockers unknown() { return {Variant::unknown, {}}; }
  static CurrentBlockers held(std::vector<nlohmann::json> nodes) {
    return {Variant::held, std::move(nodes)};
  }
};

// Removals first (in the current order), then additions (in the wanted
// order). Answers whether a mutation was sent. Each mutation that lands is
// noted in `landed` as "the dependency changes", and a failure is answered
// said by it.
api::SourceResult<bool> sync_blocked_by(GitHubProjectsSource& source,
                                        const CurrentBlockers& current, std::string_view issue_id,
                                        const std::vector<std::string>& wanted,
                                        LandedWrites* landed = nullptr);

enum class SubIssueEdit { add, remove };

api::SourceResult<void> edit_sub_issue(GitHubProjectsSource& source, SubIssueEdit edit,
                                       std::string_view parent_id, std::string_view child_id);

}  // namespace veltrax::github
