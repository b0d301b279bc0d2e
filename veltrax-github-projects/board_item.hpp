// The board item record: how an answer node of a board item, or of an issue
// carrying its board memberships, becomes one `Resolved`, and the small
// operations later steps run on a held record.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "veltrax-plugin-api/id.hpp"

namespace veltrax::github {

// The value at a JSON pointer (such as "/project/number"), or null when any
// step of it is missing.
const nlohmann::json* json_at(const nlohmann::json& value, std::string_view pointer);

// A non-negative integer of at most 64 bits; `3.0` and `"3"` are none.
std::optional<std::uint64_t> unsigned_integer(const nlohmann::json* value);

// The first of `memberships` that belongs to this board: its project's
// number is `project_number` and its owner's login is `owner`, ASCII case
// ignored. Every owner may have a project of that number, and an issue may
// sit on several owners' boards. Null when none does.
const nlohmann::json* find_board_membership(const nlohmann::json& memberships,
                                            std::string_view owner, std::uint32_t project_number);

// "github.com/" and GitHub's `nameWithOwner`, as a normalised origin.
std::expected<api::Repository, std::string> repository_name_with_owner(
    std::string_view name_with_owner);

}  // namespace veltrax::github
