// The source's side of an expected write: while the local task cache
// collects, every GraphQL request leaves one report of what it wrote and what
// came of it; the five common writes are sent as their variants that answer
// with the whole issue, and a complete answer becomes the task's new change
// token or its whole primed context. The same state holds the primed values
// the cache handed over, the items dropped during this command, and the
// comment memory: each issue's complete comment list as an answer last
// showed it.
#pragma once

#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "veltrax-plugin-api/cache.hpp"
#include "veltrax-plugin-api/comment.hpp"
#include "veltrax-plugin-api/error.hpp"
#include "veltrax-plugin-api/write_record.hpp"

namespace veltrax::github {

struct GitHubProjectsSource;

// One comment of the comment memory: as `read_comment_node` reads it (a
// copied comment's origin taken off into `origin`) and with its body as
// GitHub stores it, origin marker included.
struct RememberedComment {
  api::Comment comment;
  std::string stored_body;

  friend bool operator==(const RememberedComment&, const RememberedComment&) = default;
};

// The primed comments of one item: comment id to body, and whether the
// cache handed over a list at all (false for a stored null).
struct PrimedValues {
  bool usable = false;
  std::map<std::string, std::string> values;

  friend bool operator==(const PrimedValues&, const PrimedValues&) = default;
};

// What `primed_field_value` finds.
struct PrimedFieldValue {
  enum class State { not_primed, not_held, held };
  State state = State::not_primed;
  std::string text;  // for `held`

  friend bool operator==(const PrimedFieldValue&, const PrimedFieldValue&) = default;
};

// Four members, each under its own lock; no two are ever held together, and
// none is held across a request.
class PrimedState {
 public:
  bool is_collecting() const;
  // Starts a collection, dropping reports nobody took.
  void begin_collecting();
  // Appended while a collection runs, dropped otherwise.
  void collect_request(api::SentRequest report);
  // The reports in the order their answers arrived; empty when nobody
  // collected. No collection runs afterwards.
  std::vector<api::SentRequest> take_collected();

  // Replaces the issue's remembered list, or removes it for none.
  void set_issue_comments(const std::string& issue_id,
                          std::optional<std::vector<RememberedComment>> comments);
  std::optional<std::vector<RememberedComment>> issue_comments(std::string_view issue_id) const;
  // The same list as (comment id, body as stored) pairs.
  std::optional<std::vector<std::pair<std::string, std::string>>> issue_comment_bodies(
      std::string_view issue_id) const;

  void set_primed_values(const std::string& item_id, PrimedValues values);
  std::optional<PrimedValues> primed_values(std::string_view item_id) const;
  // The item's primed values go and it counts as forgotten in this command.
  void forget_primed(const std::string& item_id);
  PrimedFieldValue primed_field_value(std::string_view item_id, std::string_view key) const;
  bool is_primed_or_forgotten(std::string_view item_id) const;
  void clear_forgotten();

 private:
  mutable std::mutex collected_mutex_;
  std::optional<std::vector<api::SentRequest>> collected_;
  mutable std::mutex issue_comments_mutex_;
  std::map<std::string, std::vector<RememberedComment>, std::less<>> issue_comments_;
  mutable std::mutex primed_values_mutex_;
  std::map<std::string, PrimedValues, std::less<>> primed_values_;
  mutable std::mutex forgotten_mutex_;
  std::set<std::string, std::less<>> forgotten_;
};

// The whole-issue variant of one of the five plain writes, by exact text.
const std::string* expected_mutation_documents(std::string_view document);

// `first` 100, `nestedFirst` 50, `boardItems` 3 and `duplicates` true set in
// an object; any other value unchanged.
nlohmann::json whole_issue_variables(nlohmann::json variables);

// The part of the item a document writes, in the source's words, else its
// phrase.
std::string write_part_name(std::string_view document);

api::RequestOutcome request_outcome_of(
    const std::expected<nlohmann::json, api::SourceError>& result);

// The issue node a landed write's answer shows (borrowed from the answer)
// and each field it set with the value the answer shows.
struct WrittenPart {
  const nlohmann::json* node = nullptr;
  nlohmann::json fields = nlohmann::json::object();
};
WrittenPart write_part_fields(std::string_view document, const nlohmann::json& variables,
                              const nlohmann::json& answer);

// The value at "{pointer}/pageInfo/hasNextPage" is exactly `false`.
bool connection_complete_at(const nlohmann::json& value, std::string_view pointer);

// The whole cache entry of the written task, when the answer's issue node is
// complete, on this board, and its task carries exactly `token`.
std::optional<api::PrimedContext> primed_context_from_answer(GitHubProjectsSource& source,
                                                             const nlohmann::json& node,
                                                             std::string_view token);

// Keeps the node's comment list under the issue when the answer shows it
// whole; a comment that does not read removes the issue's list.
void remember_issue_comments(PrimedState& state, const std::string& issue_id,
                             const nlohmann::json& node);

// The report of one request sent while collecting.
api::SentRequest expected_write_report(
    GitHubProjectsSource& source, std::string_view document, const nlohmann::json& variables,
    const std::expected<nlohmann::json, api::SourceError>& result);

}  // namespace veltrax::github
