// The GitHub Projects source object with its settings resolved (connect.hpp
// builds it from its `config` block), and the one GraphQL call every
// operation of the source goes through.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http.hpp"
#include "platform/url.hpp"
#include "platform/wiped_text.hpp"
#include "veltrax-github-projects/accounting.hpp"
#include "veltrax-github-projects/assets.hpp"
#include "veltrax-github-projects/config.hpp"
#include "veltrax-github-projects/expected.hpp"
#include "veltrax-github-projects/mappings.hpp"
#include "veltrax-github-projects/transport.hpp"
#include "veltrax-github-projects/views.hpp"
#include "veltrax-plugin-api/clock.hpp"
#include "veltrax-plugin-api/item_lock.hpp"

namespace veltrax::github {

// The UTC wall clock in seconds since the Unix epoch; only the reset hint of
// a refused answer reads it.
using WallClock = std::function<std::int64_t()>;
std::int64_t system_wall_clock_seconds();

// The GraphQL client's limits: 10 s to connect, 60 s the whole exchange. A
// stalled server would otherwise hang the command for ever.
platform::HttpLimits default_graphql_limits();

// The turn of its writers on this machine that each item held in the views
// was read by id in, this command.
struct ReadTurns {
  std::mutex lock;
  std::map<std::string, std::string, std::less<>> turns;
};

struct GitHubProjectsSource {
  std::string name;
  std::string owner;
  std::uint32_t project_number = 0;
  platform::Url endpoint;
  platform::WipedText token;  // as read, surrounding white space included
  std::string token_env;
  platform::HttpClient graphql_client;
  platform::HttpLimits graphql_limits = default_graphql_limits();
  std::shared_ptr<api::Clock> clock;
  std::shared_ptr<RequestLog> request_log;
  ResolvedPacing pacing;
  MutationPacer pacer{};  // the last mutation time; outlives commands
  SourceViews views{};
  PrimedState primed{};
  WallClock wall_clock = system_wall_clock_seconds;
  std::optional<OwnerName> repository{};  // the `repository` setting
  StatusTables statuses{default_status_options(), default_status_options()};
  std::optional<ResolvedPriorityMapping> priority_mapping{};  // none: the source holds no priority
  std::vector<MetadataFieldConfig> metadata_fields{};
  // Built with the source; a source assembled without one sends its
  // attachment requests through the GraphQL client under the same policy.
  std::optional<AttachmentClient> attachment_client{};
  RepositoryIdMap repository_ids{};  // outlives commands
  std::unique_ptr<ReadTurns> read_turns = std::make_unique<ReadTurns>();
};

// The items' locks: keyed on the endpoint and the node id alone, since a
// node id names one issue or draft on that GitHub whichever board a source
// shows it on.
api::ItemLockSpace board_item_locks(const GitHubProjectsSource& source);

// Notes the writers' turn of item `id` before a read of it by id, so that a
// write can tell whether the record it builds on predates another writer.
void note_read_turn(GitHubProjectsSource& source, std::string_view id);

// Notes that the item's record came from a kept copy its caller vouched for
// as current at this hold.
void note_vouched_record(GitHubProjectsSource& source, std::string_view id);

// With item `id` held by `lock`: forgets what the views hold of the item
// unless it was read in the turn before this hold or in the hold's own
// (or vouched for), so that a write never builds on a copy read before
// another writer's turn, such as a delete that took it off the board.
void drop_record_read_before(GitHubProjectsSource& source, std::string_view id,
                             const api::ItemLock& lock);

// The end of a command: every view but the destination repository record is
// emptied, and no item counts as forgotten any more. The request log, the
// last mutation time and what the source remembers of comments stay.
void reset_for_next_command(GitHubProjectsSource& source);

// What a mutation's failure adds once the request may have reached GitHub
// and no answer to read came back (none, a 5xx, one that does not read): it
// may have been applied. Empty: `lost_write_text` of the operation. Each
// says "… is unknown; next: …", which tells the engine to add no next step
// of its own.
using LostWriteText = std::function<std::string()>;

// How a mutation's answer failed to tell whether it was applied.
enum class LostAnswer {
  none,        // no answer came back: the request may not even have arrived
  failed,      // GitHub answered with a failure of its own side (5xx)
  unreadable,  // an answer came back that does not read
};

// "; the request {phrase} may have reached GitHub, so whether GitHub applied
// it is unknown; next: see on the board whether it did before running the
// command again", its first clause saying what happened for `how`.
std::string lost_write_text(std::string_view document, LostAnswer how = LostAnswer::none);

// Posts one document with its variables to the endpoint and answers the
// stamped `data` object, or the one error that ended the call. Page sizes are
// checked first; a mutation (other than a comment row) forgets the resolved
// records it names; mutations are paced, go out once each (never resent by
// the HTTP client) and say when their outcome is unknown; refusals are waited
// out within the budget; every attempt that was sent is recorded.
std::expected<nlohmann::json, api::SourceError> send_graphql(GitHubProjectsSource& source,
                                                             std::string_view document,
                                                             const nlohmann::json& variables,
                                                             const LostWriteText& lost = {});

// The call every operation of the source uses. While an expected write is
// collected, a plain write goes out as its variant that answers with the
// whole issue, and each request leaves one report; the answer is the same
// either way.
std::expected<nlohmann::json, api::SourceError> send_checked_request(
    GitHubProjectsSource& source, std::string_view document, const nlohmann::json& variables,
    const LostWriteText& lost = {});

}  // namespace veltrax::github
