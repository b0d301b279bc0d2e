// The board's id and field list, which every write of a board field needs:
// read once per command (the board view and the board-fields view answer
// before GitHub is asked), the lookup of one field by its exact name, and
// the field an item's own field value reveals.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "veltrax-github-projects/records.hpp"
#include "veltrax-plugin-api/error.hpp"

namespace veltrax::github {

struct GitHubProjectsSource;

// The board view's id and fields when a board read ran in this command; else
// the board-fields view; else one request, whose answer fills that view.
std::expected<BoardFields, api::SourceError> board_fields(GitHubProjectsSource& source);

// Reads `/boardFields/projectV2` of an answer and stores it in the
// board-fields view. A null or missing board is refused with the owner and
// number as configured.
std::expected<BoardFields, api::SourceError> read_board_fields(GitHubProjectsSource& source,
                                                               const nlohmann::json& answer);

// The field node whose `name` is exactly `name` (case included), or null;
// it borrows from `fields`. The connection must have come whole: a board of
// more than 50 fields is refused, never read in part.
std::expected<const nlohmann::json*, api::SourceError> read_project_fields(
    const nlohmann::json& fields, std::string_view name);

// The text or single-select field one of an item's field values belongs to,
// typed as the board would answer it; none for values of other kinds and
// for a value whose `field` carries no id.
std::optional<nlohmann::json> infer_board_field(const nlohmann::json& value);

}  // namespace veltrax::github
