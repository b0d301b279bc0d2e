// One project in several sources: a home project in one source lists, under
// `veltrax.members`, the member projects that stand for it in other sources
// (at most one per source, none in the home's own), and each member names
// its home under `veltrax.member_of`. A copy whose route placement sends the
// items of one project to different sources files each item under the
// home's member in the item's own destination, creating the member when the
// home lists none there, and records the changed member lists on the homes
// once every item is written (`record_home_members`).
//
// `parse_members` is the one reader of a member list.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltrax-core/engine/error.hpp"
#include "veltrax-core/global_id.hpp"
#include "veltrax-plugin-api/work.hpp"

namespace veltrax::core {

struct Engine;
struct CopyContext;
struct HomeRecord;

inline constexpr std::string_view kMembersKey = "veltrax.members";

// The members in list order (none when the key is absent), or the refusal
// "{home} records veltrax.members as {value}, which {reason}; a home's member
// list is ...". The caller reports a refusal as a `malformed` failure of the
// home's source.
std::expected<std::vector<GlobalId>, std::string> parse_members(const GlobalId& home,
                                                                const api::Metadata& metadata);

// Where source project `project` has its counterpart among `destination`
// and the targets of its routes: where this copy landed it; else the
// project its link names in one of them (destination first, then the
// targets in route order) when that project records it as its origin (or,
// out of a source declared private into one that is not, records none);
// else the project its own origin names in one of them, when that one still
// holds it; else the first project a scan of them finds recording it as its
// origin. None when there is none, when its source holds no projects or no
// longer holds it. Sources that hold no projects are passed over.
std::expected<std::optional<GlobalId>, EngineError> find_project_counterpart(
    const Engine& engine, const CopyContext& context, const GlobalId& project,
    std::string_view destination);

// The membership record of home project `home` as read; a member list that
// `parse_members` refuses is a `malformed` failure of the home's source.
std::expected<HomeRecord, EngineError> read_home(const GlobalId& home, const api::Project& project);

// The member project of `home` in `destination`: the one the home lists
// there while it still exists, else a new one created under the home's
// native id with the home's title, status and classification and only
// `veltrax.member_of` (logged as created on the copy's undo log, and put in
// the home's record in place of any stale member, at the end of the list).
// None when the home's source no longer holds it, and in a dry run where a
// member would be created. The home is read once per copy (the context's
// homes table).
std::expected<std::optional<GlobalId>, EngineError> ensure_member_project(
    const Engine& engine, CopyContext& context, const GlobalId& home, std::string_view destination,
    bool dry_run);

// Writes each home whose member list this copy changed, in key order, as it
// reads now with its new `veltrax.members` and with its dependency edges as
// read (a whole write without them would erase them), each logged on the
// undo log first. A home its source no longer holds is passed over.
std::expected<void, EngineError> record_home_members(const Engine& engine, CopyContext& context);

}  // namespace veltrax::core
