// The member list of a home project: `veltrax.members`, the qualified ids of
// the projects that stand for the home in other sources, at most one per
// source and none in the home's own. `parse_members` is its one reader.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "veltrax-core/global_id.hpp"
#include "veltrax-plugin-api/work.hpp"

namespace veltrax::core {

inline constexpr std::string_view kMembersKey = "veltrax.members";

// The members in list order (none when the key is absent), or the refusal
// "{home} records veltrax.members as {value}, which {reason}; a home's member
// list is ...". The caller reports a refusal as a `malformed` failure of the
// home's source.
std::expected<std::vector<GlobalId>, std::string> parse_members(const GlobalId& home,
                                                                const api::Metadata& metadata);

}  // namespace veltrax::core
