// Turning a source name into a source a copy can read or write, the
// failures a copy reports for a source, the page walk every copy walk
// shares, and a few conversions the copy's steps share: an id in one
// source's terms, the native id an endpoint names in a source, the value of
// `--match-by` and the members of a JSON object in key order.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "veltrax-core/engine/engine.hpp"
#include "veltrax-core/engine/error.hpp"
#include "veltrax-core/engine/fetch.hpp"
#include "veltrax-core/engine/helpers.hpp"
#include "veltrax-core/global_id.hpp"
#include "veltrax-plugin-api/source.hpp"

namespace veltrax::core {

// ---- Sources -----------------------------------------------------------------------

// The built source named `name`: `UnknownSource` or `NoSources` when no such
// source is configured, and the copy's source failure, carrying the build
// error, when it could not be built.
std::expected<SourceHandle, EngineError> resolve_source_for_copy(const Engine& engine,
                                                                 std::string_view name);

// The source a copy writes into: as `resolve_source_for_copy`, except that
// one that could not be built is `DestinationBroken` (its build error's
// kind), and one without a write side is `DestinationNotWritable`.
std::expected<SourceHandle, EngineError> resolve_destination_for_copy(const Engine& engine,
                                                                      std::string_view name);

// A source's failure as met inside a copy ("... then copy again.").
EngineError copy_source_failure(std::string_view source, api::SourceError error);

// The same failure met by a verb outside the copy ("... then run the command
// again.").
EngineError source_failure(std::string_view source, api::SourceError error);

// ---- Walking pages -------------------------------------------------------------------

// The request of one page of a walk over a whole source: the cursor, and as
// many rows as the source serves (`max_page_size`, at least 1).
api::PageRequest page_request_for(api::TaskSource& source, std::optional<api::Cursor> cursor);

// The one page walk of the copy engine. Asks `fetch` for each page with
// `limit` rows and the cursor the previous page answered (none for the
// first), unless `first` is given: the first page, already read without a
// cursor. `fetch` answers the page, none to end the walk (what was walked is
// gone; the fetch keeps why), or the source's error. Each page must hold at
// most `limit` rows and must not answer, as its next cursor, any cursor this
// walk has sent ("the source returned the cursor it was given while
// {activity}, so the walk would never end"; a source cycling through two
// cursors would otherwise loop the walk forever), nor a row an earlier one
// of the walk held (an item, comment or edge copied twice). Each page's rows go to
// `take`, which answers whether to go on; the walk ends after the last page.
template <class Row, class Fetch, class Take>
api::SourceResult<void> walk_copy_pages(std::string_view activity, std::uint32_t limit,
                                        std::optional<api::Page<Row>> first, Fetch&& fetch,
                                        Take&& take) {
  CursorGuard guard(activity);
  RowsSeen seen(activity);
  std::optional<api::Cursor> cursor;
  std::optional<api::Page<Row>> page = std::move(first);
  while (true) {
    if (!page) {
      const api::PageRequest request{cursor, limit};
      guard.sent(request.cursor);
      api::SourceResult<std::optional<api::Page<Row>>> answer = fetch(request);
      if (!answer) return std::unexpected(std::move(answer.error()));
      if (!*answer) return {};
      page = std::move(**answer);
    }
    if (auto length = check_page_length(page->items.size(), limit); !length) {
      return std::unexpected(std::move(length.error()));
    }
    for (const Row& row : page->items) {
      if (auto twice = seen.check(row_identity(row))) return std::unexpected(std::move(*twice));
    }
    std::optional<api::Cursor> next = std::move(page->next);
    const std::size_t rows = page->items.size();
    if (!take(page->items)) return {};
    if (!next) return {};
    if (auto refused = guard.check(next, rows)) return std::unexpected(std::move(*refused));
    cursor = std::move(next);
    page.reset();
  }
}

// ---- Conversions -----------------------------------------------------------------------

// `id` as `source` writes it: its native id alone when it is an item of
// `source`, else `<source>:<native-id>`.
std::string id_in_source_terms(const GlobalId& id, std::string_view source);

// The native id a qualified endpoint names in `source`; none for a bare
// endpoint, one of another source, or one that is no qualified id.
std::optional<api::NativeId> native_id_in_source(const api::DependencyEndpoint& endpoint,
                                                 std::string_view source);

// How `--match-by` re-establishes a lost correspondence: by title, or by
// the value of one metadata key.
struct MatchBy {
  enum class Kind { title, metadata };
  Kind kind = Kind::title;
  // The metadata key (for `metadata`).
  std::string key;

  static MatchBy title() { return {Kind::title, {}}; }
  static MatchBy metadata(std::string key) { return {Kind::metadata, std::move(key)}; }

  friend bool operator==(const MatchBy&, const MatchBy&) = default;
};

// Exactly `title` is the title; any other text, the empty one included, is
// that metadata key.
MatchBy parse_match_by(std::string_view text);

// The members of a JSON object in key order; empty for none or for any
// other value.
std::map<std::string, nlohmann::json> json_object_entries(const nlohmann::json* value);

}  // namespace veltrax::core
