/*
 * Ties a home project to the projects that stand for it in other sources, using `context.homes` as
 * the working copy of each member list. `ensure_member_project` reads a home into that table when
 * it is not there yet, answers from the record, and edits the record when it creates a member.
 * `record_home_members` then writes the records marked changed back to their homes, so it has to
 * run after the last `ensure_member_project` call, or members added later are missing from the
 * stored list. `find_project_counterpart` stands apart: it only reads, and finds where a source
 * project already has its copy.
 */
#include "veltrax-core/engine/copy/members.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "platform/json_write.hpp"
#include "veltrax-core/engine/boundary.hpp"
#include "veltrax-core/engine/copy/lookup.hpp"
#include "veltrax-core/engine/copy/place.hpp"
#include "veltrax-core/engine/copy/request.hpp"
#include "veltrax-core/engine/copy/resolve.hpp"
#include "veltrax-core/engine/copy/surface.hpp"
#include "veltrax-core/engine/copy/undo.hpp"
#include "veltrax-core/engine/engine.hpp"

namespace veltrax::core {

// One bad element refuses the whole list; no partial list is returned. For a home in source a, a
// list naming projects in b and c passes, one naming b, c and b again is refused at the third
// element, and one naming a project in a is refused there.
std::expected<std::vector<GlobalId>, std::string> parse_members(const GlobalId& home,
                                                                const api::Metadata& metadata) {
  const auto found = metadata.find(kMembersKey);
  if (found == metadata.end()) return std::vector<GlobalId>{};
  const nlohmann::json& value = found->second;
  const auto refuse = [&](const std::string& reason) {
    return std::unexpected(fmt::format(
        "{} records {} as {}, which {}; a home's member list is a list of qualified project ids, "
        "at most one per source and none in the home's own",
        home.to_string(), kMembersKey, platform::to_compact(value), reason));
  };
  if (!value.is_array()) return refuse("is not a list");
  std::vector<GlobalId> members;
  for (const auto& element : value) {
    std::optional<GlobalId> member;
    if (element.is_string()) {
      // A string that does not parse leaves `member` empty, so it meets the same refusal below as
      // an element that is no string.
      if (auto read = GlobalId::from_str(element.get<std::string>())) member = std::move(*read);
    }
    if (!member) {
      return refuse(
          fmt::format("holds {}, which is not a qualified id", platform::to_compact(element)));
    }
    // The home counts as the first project of its own source, which is why a member there is a
    // second one. Only sources are compared, so the same id listed twice is refused too.
    const bool second =
        member->source == home.source || std::ranges::any_of(members, [&](const GlobalId& kept) {
          return kept.source == member->source;
        });
    if (second) {
      return refuse(
          fmt::format("names {}, a second project in {}", member->to_string(), member->source));
    }
    members.push_back(std::move(*member));
  }
  return members;
}

namespace {

constexpr std::string_view kMemberOfKey = "veltrax.member_of";

// Any support level but native counts as holding no projects, and the lookup then passes the
// source over without a project request.
bool holds_projects(const config::BuiltSource& source) {
  return source.source->capabilities().projects == api::Support::native;
}

}  // namespace

// The rules run from cheapest to dearest: a table lookup, reads by id, then scans. A source that
// fails to answer ends the lookup at once, so a failure is never taken for "no counterpart", which
// could lead to a duplicate.
std::expected<std::optional<GlobalId>, EngineError> find_project_counterpart(
    const Engine& engine, const CopyContext& context, const GlobalId& project,
    std::string_view destination) {
  // Answered from what this copy has already written, before any source is resolved or asked, and
  // without checking that the landing place is among the candidates.
  if (const auto landed = context.landed.find(project.to_string());
      landed != context.landed.end()) {
    return GlobalId{landed->second.destination, landed->second.id};
  }

  auto source = resolve_source_for_copy(engine, project.source);
  if (!source) return std::unexpected(std::move(source.error()));
  if (!holds_projects(*source)) return std::nullopt;
  auto read = source->get().source->get_project(project.native);
  if (!read) return std::unexpected(copy_source_failure(project.source, std::move(read.error())));
  if (!*read) return std::nullopt;
  const api::Metadata& metadata = (*read)->metadata;

  // All three rules below share this list, so they agree on where to look and, for links and
  // scans, in what order. With destination a and routes to b, c and b again it is a, b, c.
  const std::vector<std::string> candidates =
      engine::placement_candidates(engine.routing, destination);
  for (const std::string& name : candidates) {
    const std::optional<GlobalId> link = recorded_link(metadata, name);
    if (!link) continue;
    auto target = resolve_destination_for_copy(engine, name);
    if (!target) return std::unexpected(std::move(target.error()));
    if (!holds_projects(*target)) continue;
    auto linked = target->get().source->get_project(link->native);
    if (!linked) return std::unexpected(copy_source_failure(name, std::move(linked.error())));
    // A link to a project that is gone is no failure here, unlike in `find_counterpart`: the next
    // candidate is tried, then the later rules.
    if (!*linked) continue;
    // A project copied out of a private source into a public one records
    // no origin there: its link alone says where it went.
    const std::optional<GlobalId> back = recorded_origin((*linked)->metadata);
    // A link alone is not enough; the linked project has to name this one back. An empty `back`
    // never equals `project`, so it is accepted only for a private source and a destination that
    // is not. A linked project naming some other origin is turned down in either case.
    if (back == project || (!back && private_into_public(engine, project.source, name))) {
      return *link;
    }
  }
  // The project's own origin: it was copied from there, so it is the
  // project its items go back under (a copy back), whatever that project
  // records.
  if (const std::optional<GlobalId> origin = recorded_origin(metadata);
      origin && std::ranges::find(candidates, origin->source) != candidates.end()) {
    // The origin has to lie in a candidate source, since items are not filed outside those. If the
    // project there is gone, the scans still get their turn.
    auto target = resolve_destination_for_copy(engine, origin->source);
    if (!target) return std::unexpected(std::move(target.error()));
    if (holds_projects(*target)) {
      auto held = target->get().source->get_project(origin->native);
      if (!held) {
        return std::unexpected(copy_source_failure(origin->source, std::move(held.error())));
      }
      if (*held) return *origin;
    }
  }
  for (const std::string& name : candidates) {
    // A copy there records no origin out of a source declared private.
    if (private_into_public(engine, project.source, name)) continue;
    auto target = resolve_destination_for_copy(engine, name);
    if (!target) return std::unexpected(std::move(target.error()));
    if (!holds_projects(*target)) continue;
    // The matcher compares text, so the origin has to be stored exactly as `to_string` writes it.
    auto scanned = scan_destination(*target, {CounterpartMatcher::ByOrigin{project.to_string()}},
                                    api::RenderedItemKind::project);
    if (!scanned) return std::unexpected(std::move(scanned.error()));
    if (*scanned) return GlobalId{name, **scanned};
  }
  return std::nullopt;
}

// The record starts unchanged, so a home that was only read is never written back by
// `record_home_members`.
std::expected<HomeRecord, EngineError> read_home(const GlobalId& home,
                                                 const api::Project& project) {
  auto members = parse_members(home, project.metadata);
  if (!members) {
    return std::unexpected(
        copy_source_failure(home.source, api::SourceError::malformed(members.error())));
  }
  return HomeRecord{std::move(*members),    home, project.title, project.status,
                    project.classification, false};
}

// An empty answer has two meanings: the home is gone, or a dry run would have created the member.
// A home that is gone gets no record, so asking for it again reads it again.
std::expected<std::optional<GlobalId>, EngineError> ensure_member_project(
    const Engine& engine, CopyContext& context, const GlobalId& home, std::string_view destination,
    bool dry_run) {
  const std::string key = home.to_string();
  // The record has to win over a fresh read: members created by this copy are not in the stored
  // list until `record_home_members` runs, and a second item bound for the same destination would
  // otherwise get a second member.
  if (!context.homes.contains(key)) {
    auto source = resolve_destination_for_copy(engine, home.source);
    if (!source) return std::unexpected(std::move(source.error()));
    auto read = source->get().source->get_project(home.native);
    if (!read) return std::unexpected(copy_source_failure(home.source, std::move(read.error())));
    if (!*read) return std::nullopt;
    auto record = read_home(home, **read);
    if (!record) return std::unexpected(std::move(record.error()));
    context.homes.emplace(key, std::move(*record));
  }

  auto target = resolve_destination_for_copy(engine, destination);
  if (!target) return std::unexpected(std::move(target.error()));
  api::TaskSource& writer = *target->get().source;
  {
    const HomeRecord& record = context.homes.at(key);
    // `parse_members` allows one member per source and the update below keeps it so; the first hit
    // is therefore the only one.
    const auto listed =
        std::find_if(record.members.begin(), record.members.end(),
                     [&](const GlobalId& member) { return member.source == destination; });
    if (listed != record.members.end()) {
      // A failed read ends the call, since taking it for a missing project would create a second
      // member. Only a clear answer that the project is gone leads on to creation.
      auto read = writer.get_project(listed->native);
      if (!read) {
        return std::unexpected(copy_source_failure(destination, std::move(read.error())));
      }
      if (*read) return *listed;
    }
  }
  // The reads above run in a dry run as well, so their failures show up there; the boundary check
  // and the write do not run.
  if (dry_run) return std::nullopt;

  const HomeRecord& record = context.homes.at(key);
  api::Project member;
  // The write is asked for under the home's id, but everything after it uses the id the write
  // answered with.
  member.id = home.native;
  member.title = record.title;
  member.status = record.status;
  member.classification = record.classification;
  member.metadata.emplace(std::string(kMemberOfKey), key);

  // Built while `member` is still whole, as the write below moves it away. The check comes before
  // the write, so a refusal leaves nothing at the destination and nothing on the undo log.
  const GuardedWrite guarded{fmt::format("the member project of {}", key), project_surface(member),
                             record.classification == api::Classification::private_,
                             write_target(std::nullopt, member.repositories, std::nullopt)};
  if (auto checked = check_write_destination(engine, destination, guarded); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto written = writer.write_project(api::ProjectWrite{std::move(member), std::nullopt, {}});
  if (!written)
    return std::unexpected(copy_source_failure(destination, std::move(written.error())));
  // A creation can only be logged after the write, because the entry needs the id that came back.
  log_item_write(context.undo, ItemChange{std::string(destination), *written,
                                          api::RenderedItemKind::project, ItemChange::Created{}});

  // A second lookup because the record has to be changed now. The key was found or inserted at the
  // top and nothing since removes it.
  const auto found = context.homes.find(key);
  if (found == context.homes.end()) throw std::logic_error("the home was recorded above");
  HomeRecord& changed = found->second;
  // Takes out a listed member that no longer exists. With b1 gone, a list of b1 and c1 becomes c1
  // and b2; keeping b1 would leave two projects in b, which `parse_members` refuses at the next
  // read.
  std::erase_if(changed.members,
                [&](const GlobalId& existing) { return existing.source == destination; });
  GlobalId created{std::string(destination), *written};
  changed.members.push_back(created);
  changed.changed = true;
  return created;
}

// The first failure ends the loop: homes written before it stay written, with their entries on the
// undo log, and the ones after it are not touched.
std::expected<void, EngineError> record_home_members(const Engine& engine, CopyContext& context) {
  for (const auto& [key, record] : context.homes) {
    if (!record.changed) continue;
    const GlobalId& home = record.home;
    auto source = resolve_destination_for_copy(engine, home.source);
    if (!source) return std::unexpected(std::move(source.error()));
    // Read afresh because the write replaces the whole project: this copy or someone else may have
    // changed the home since its record was made. Only the member list comes from the record.
    auto read = read_source_item_for_copy(engine, *source, home.native,
                                          api::RenderedItemKind::project, false);
    if (!read) return std::unexpected(std::move(read.error()));
    if (!*read) continue;
    const auto* held = std::get_if<api::Project>(&(*read)->item);
    if (!held) continue;

    // A copy, so that `*read` keeps the project as it was. The undo entry below is made from
    // `*read` and would otherwise hold the new member list as the earlier state.
    api::Project project = *held;
    nlohmann::json members = nlohmann::json::array();
    for (const GlobalId& member : record.members) members.push_back(member.to_string());
    project.metadata.insert_or_assign(std::string(kMembersKey), std::move(members));

    api::TaskSource& writer = *source->get().source;
    // This check and the two after it all come before the undo entry, so a home that is refused
    // leaves no entry for a write that was never tried.
    auto placed =
        writer.check_status_placement(api::ItemKind::project, project.status.category, home.native);
    if (!placed)
      return std::unexpected(
          copy_source_failure(home.source, api::as_check_answer(std::move(placed.error()))));
    if (auto filed = verify_declared_private(engine, home.source, home.native, key); !filed) {
      return std::unexpected(std::move(filed.error()));
    }
    // The member list names projects of other sources: the check is shown
    // the project as this write stores it.
    if (auto checked =
            check_side_write(engine, home.source, fmt::format("the member list of {}", key),
                             stored_item_surface(ItemBefore{project, (*read)->dependencies, {}}));
        !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    // Logged ahead of the write, unlike a creation: the id is already known, and a write that
    // reports a failure is then still on the log.
    log_item_write(context.undo,
                   ItemChange{home.source, home.native, api::RenderedItemKind::project,
                              ItemChange::Updated{item_before(**read)}});
    // Passing the home's id makes this a write over the existing project; `ensure_member_project`
    // passes none because it creates one.
    auto written = writer.write_project(
        api::ProjectWrite{std::move(project), home.native, (*read)->dependencies});
    if (!written) {
      return std::unexpected(copy_source_failure(home.source, std::move(written.error())));
    }
  }
  return {};
}

}  // namespace veltrax::core
