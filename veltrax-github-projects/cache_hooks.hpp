// The four hooks through which the local task cache keeps this source's own
// records beside a cached task and hands them back in a later process, so
// that an expected write can go out without reading the item first: a
// task's `Context` (its record and its comments), the board's `Board` (its
// id and field list), the priming of both, and forgetting one item.
//
// None sends a request and none fails: a poisoned view, a value that does
// not read or a record that cannot be written turns into none, false or a
// skipped step. Each step takes one lock at a time.
//
// A context's `comments` is stored as comment id to body (the body as
// GitHub stores it, a copied comment's origin marker included), or null
// when the source never saw the whole list; `{}` and null stay apart. The
// export takes the comment memory's list for the task when it holds one,
// else the comments the cache primed the task with, else null, so that a
// context read back and exported again is the same bytes.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace veltrax::github {

struct GitHubProjectsSource;

// The `Context` of a task this run holds a record of; none for a project, a
// document or an item the run does not hold.
std::optional<nlohmann::json> cache_context(GitHubProjectsSource& source, std::string_view key);

// The `Board` of the board-fields view, else of the first held record (by
// id) that carries a board id and its field list; none when neither exists.
std::optional<nlohmann::json> cache_board_context(GitHubProjectsSource& source);

// Takes a cached `Context` for `key` (and the board's, when it is of the
// same board): the record becomes the one the run resolves the task to, its
// comments the task's primed comments, and the board's fields fill an empty
// board-fields view. False, with nothing changed, for a context that does
// not read, of another version, of another id or not of a task.
bool prime_cache_context(GitHubProjectsSource& source, std::string_view key,
                         const nlohmann::json& context, const nlohmann::json* board);

// Drops the item's record and primed comments, counts it as forgotten in
// this command, and empties the board-fields view.
void forget_cached_item(GitHubProjectsSource& source, std::string_view key);

}  // namespace veltrax::github
