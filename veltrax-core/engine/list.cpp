/*
 * Answers the paged reads over the configured sources: tasks, documents, projects, labels and text
 * search. Each settles its source names first, fingerprints them with its narrowing, and checks
 * the caller's page token against that fingerprint before a stream is walked. It then builds one
 * stream per source, or per source and kind for a search, and hands them to `finish_read`, which
 * walks them in parallel and merges the rows into one page. Plan entries and failures gather in
 * one `ReadAccumulator` on the way, so a source whose walk fails costs its own rows, not the whole
 * response.
 */
#include "veltrax-core/engine/list.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "veltrax-core/engine/copy/members.hpp"
#include "veltrax-core/engine/fetch.hpp"
#include "veltrax-core/engine/join.hpp"
#include "veltrax-core/engine/token.hpp"

namespace veltrax::core {

namespace {

using api::StreamKind;

// The one stream kind a list read writes into its tokens and accepts back from them; a search
// passes its own kinds instead.
constexpr std::array<StreamKind, 1> kItems{StreamKind::items};

// A source named twice is asked once, at its first place: two streams of one
// name would write a token the engine then refuses.
void drop_repeated(std::vector<std::string>& names) {
  std::vector<std::string> kept;
  for (std::string& name : names) {
    // `work, home, work` becomes `work, home`. A name is moved only once the search has missed, so
    // later comparisons still see whole strings in `kept`.
    if (std::find(kept.begin(), kept.end(), name) == kept.end()) kept.push_back(std::move(name));
  }
  names = std::move(kept);
}

// The common first step of the reads. Repeats go here, before the fingerprint is taken, so naming
// a source twice gives the same fingerprint as naming it once.
std::expected<std::vector<std::string>, EngineError> selected_sources(const Engine& engine,
                                                                      const ListPage& page) {
  auto selected = select_sources(engine, page.selection);
  if (selected) drop_repeated(*selected);
  return selected;
}

// Narrows the selection to the source of a project filter naming a project
// by its qualified id; that source must be configured.
std::expected<void, EngineError> narrow_to_project_source(const Engine& engine,
                                                          const ProjectNarrowing& project,
                                                          std::vector<std::string>& selected) {
  const auto* qualified = std::get_if<ProjectNarrowing::Qualified>(&project.value);
  // A bare project id, or no project at all, says nothing about the source and leaves the
  // selection as it is.
  if (!qualified) return {};
  auto found = find_configured_source(engine, qualified->id.source);
  if (!found) return std::unexpected(std::move(found.error()));
  // This can empty the selection when the caller left out the project's source. That is no error:
  // the read then has no streams from the selection.
  std::erase_if(selected, [&](const std::string& name) { return name != qualified->id.source; });
  return {};
}

// A project filter naming a project that no source it is asked of holds is
// refused, naming it, rather than answered with an empty list. A source that
// cannot be asked or fails the read is left to the walk, which reports it.
std::expected<void, EngineError> check_named_project_held(
    const Engine& engine, const ProjectNarrowing& project,
    const std::vector<std::string>& selected) {
  // These views point into `selected` and `project`, which the caller keeps alive for the whole
  // call.
  std::vector<std::string_view> asked;
  const api::NativeId* native = nullptr;
  std::string named;
  if (const auto* qualified = std::get_if<ProjectNarrowing::Qualified>(&project.value)) {
    // A selection that leaves out the project's own source reads nothing.
    if (std::find(selected.begin(), selected.end(), qualified->id.source) == selected.end()) {
      return {};
    }
    asked.push_back(qualified->id.source);
    native = &qualified->id.native;
    named = qualified->id.to_string();
  } else if (const auto* bare = std::get_if<ProjectNarrowing::Native>(&project.value)) {
    // A bare id may belong to any selected source, so each is a candidate until one of them holds
    // the project.
    asked.assign(selected.begin(), selected.end());
    native = &bare->id;
    named = bare->id;
  } else {
    return {};
  }
  for (const std::string_view name : asked) {
    auto handle = built_source_named(engine, name);
    // A source that cannot be asked leaves the question open, so the project is not refused.
    if (!handle) return {};
    // `held` has two layers: the outer one is empty when the call failed, the inner one when the
    // source has no such project. Either a failure or a hit ends the check. If the first source
    // answers "not held" and the second fails, nothing is refused; the refusal below needs a plain
    // "not held" from each source asked.
    auto held = handle->get().source->get_project(*native);
    if (!held || *held) return {};
  }
  return std::unexpected(EngineError(engine_error::NoSuchProject{std::move(named)}));
}

// The stream borrows the source through a raw pointer, so the engine's built sources must outlive
// the walk. `ReadStream` owns its page counter through a `unique_ptr` and can't be copied, hence
// the move into the vector.
template <class Query>
void add_stream(std::vector<ReadStream<Query>>& streams, const config::BuiltSource& built,
                StreamKind kind, Query query, StartPosition start) {
  ReadStream<Query> stream;
  stream.source = built.name;
  stream.handle = built.source.get();
  stream.kind = kind;
  stream.query = std::move(query);
  stream.start = std::move(start);
  streams.push_back(std::move(stream));
}

// What a source must support to be asked for a read's rows, and the
// predicate its plan lists as unavailable when it does not.
struct Needed {
  // A pointer to member lets `item_streams` test whichever capability the read names, such as
  // `documents` or `projects`, with one piece of code.
  api::Support api::Capabilities::*support;
  Predicate missing;
};

// The streams of a read that asks each resolved source for one kind of row,
// placed by `place`(source, capabilities); a source without what the read
// needs is planned unavailable and not asked, and a source the token does
// not resume is finished.
template <class Place>
auto item_streams(const Engine& engine, ReadAccumulator& accumulator,
                  const std::vector<std::string>& selected,
                  const std::optional<api::Resumption>& resumption, std::optional<Needed> needed,
                  Place place) {
  using Query = decltype(place(std::declval<const config::BuiltSource&>(), api::Capabilities{}));
  // The query type is whatever `place` returns, so each read gets streams typed for its own walk
  // function.
  std::vector<ReadStream<Query>> streams;
  for (const config::BuiltSource& built :
       resolve_selected_sources(engine, accumulator.failures, selected)) {
    api::Capabilities capabilities = built.source->capabilities();
    // This test comes before the token is looked at, so a source lacking the capability is listed
    // as unavailable on each page of a read, not just the first.
    if (needed && capabilities.*(needed->support) == api::Support::unsupported) {
      plan_unavailable(accumulator.plans, built.name, *built.source, needed->missing);
      continue;
    }
    auto start = resume_position(resumption, built.name, StreamKind::items);
    // A finished source gets no stream, and so no plan entry on this page either, since
    // `collect_outcomes` writes entries per stream.
    if (!start) continue;
    add_stream(streams, built, StreamKind::items, place(built, capabilities), std::move(*start));
  }
  return streams;
}

// Walks every stream, collects the outcomes and merges them into the page.
template <class Query, class Walk>
auto finish_read(ReadAccumulator accumulator, const std::vector<ReadStream<Query>>& streams,
                 std::uint32_t limit, const std::optional<api::Resumption>& resumption,
                 std::string_view fingerprint, Walk walk) {
  // Each stream gets the full limit as its budget, not a share, because one stream may have to
  // fill the page alone when the others run dry. The streams' threads share one `walk`, so it must
  // bear being called concurrently.
  auto outcomes = walk_streams(streams, limit, walk);
  // This appends to `accumulator` and must come before the merge, which takes the accumulator over
  // and builds the response's plan and errors from it.
  auto fetched = collect_outcomes(accumulator, streams, std::move(outcomes));
  // The stream the previous page stopped at goes first on this one. With sources A and B and a
  // limit of 3, a page holds A0, B0, A1 and stops at B; the next one starts with B1, so paging
  // doesn't change the order.
  std::optional<api::Owed> owed = resumption ? resumption->owed : std::nullopt;
  return round_robin_merge(std::move(accumulator), std::move(fetched), limit, owed, fingerprint);
}

// ---- Member homes ---------------------------------------------------------------------

const config::BuiltSource* built_entry(const Engine& engine, std::string_view name) {
  // The first entry of that name decides. Null means either that no entry has the name or that its
  // source is not usable; a caller that must tell these apart asks `is_configured` first, as
  // `expand_members` does for members.
  for (const ConfiguredSource& entry : engine.sources) {
    if (source_name(entry) != name) continue;
    auto usable = usable_source(entry);
    return usable ? &usable->get() : nullptr;
  }
  return nullptr;
}

// Reads the home's member list and each member project; every problem is a
// failure of the source it concerns, and only members that could be read (or
// whose source is broken, which resolution reports) become homes.
std::vector<GlobalId> expand_members(const Engine& engine, const GlobalId& home,
                                     std::vector<SourceFailure>& failures) {
  const config::BuiltSource* home_source = built_entry(engine, home.source);
  // `list_tasks` has already refused a home whose source is not configured, so null here means a
  // source that can't be used.
  if (!home_source) return {};
  const std::string home_text = home.to_string();
  auto read_home = home_source->source->get_project(home.native);
  if (!read_home) {
    failures.push_back({home.source, std::move(read_home.error())});
    return {};
  }
  if (!*read_home) {
    failures.push_back(
        {home.source, api::SourceError::refused(fmt::format(
                          "{} names no project {} holds, so its member projects cannot be read",
                          home_text, home.source))});
    return {};
  }
  // The member list lives in the home project's metadata. If it can't be parsed, no member is read
  // and the failure is charged to the home's source.
  auto members = parse_members(home, (*read_home)->metadata);
  if (!members) {
    failures.push_back({home.source, api::SourceError::malformed(std::move(members.error()))});
    return {};
  }
  std::vector<GlobalId> homes;
  for (GlobalId& member : *members) {
    const std::string member_text = member.to_string();
    // Checked before `built_entry`, whose null would not tell an unknown source from an unusable
    // one.
    if (!is_configured(engine, member.source)) {
      failures.push_back(
          {member.source,
           api::SourceError::config(
               fmt::format("{} names {} as a member project, but no source named {} is configured",
                           home_text, member_text, member.source))});
      continue;
    }
    const config::BuiltSource* source = built_entry(engine, member.source);
    if (!source) {
      // Kept although it can't be read: its source then joins the selection in `list_tasks`, and
      // resolving the selection reports what is wrong with it. Dropped here, the member would
      // vanish without a word.
      homes.push_back(std::move(member));
      continue;
    }
    // Each member is looked up on its own, so one that fails or is missing adds a failure and the
    // loop goes on to the next.
    auto read = source->source->get_project(member.native);
    if (!read) {
      failures.push_back({member.source, std::move(read.error())});
    } else if (!*read) {
      failures.push_back(
          {member.source, api::SourceError::refused(fmt::format(
                              "{} names {} as a member project, and {} holds no such project",
                              home_text, member_text, member.source))});
    } else {
      homes.push_back(std::move(member));
    }
  }
  return homes;
}

}  // namespace

// ---- The reads ------------------------------------------------------------------------

std::expected<void, EngineError> check_listed_project_held(const Engine& engine,
                                                           const ListPage& page,
                                                           const ProjectNarrowing& project) {
  // A read that resumes from a token skips the check, which spares later pages the extra
  // `get_project` calls.
  if (page.token) return {};
  auto selected = selected_sources(engine, page);
  if (!selected) return std::unexpected(std::move(selected.error()));
  // Narrowing comes first, so a project whose source is not configured is refused for that reason
  // rather than as a project nobody holds.
  if (auto narrowed = narrow_to_project_source(engine, project, *selected); !narrowed) {
    return std::unexpected(std::move(narrowed.error()));
  }
  return check_named_project_held(engine, project, *selected);
}

std::expected<QueryResponse<Qualified<api::Task>>, EngineError> list_tasks(
    const Engine& engine, const ListPage& page, const TaskNarrowing& narrowing, bool members) {
  auto selected = selected_sources(engine, page);
  if (!selected) return std::unexpected(std::move(selected.error()));
  // This must run before the members are expanded: it erases all names but the home's source, and
  // would take the members' sources out again.
  if (auto narrowed = narrow_to_project_source(engine, narrowing.project, *selected); !narrowed) {
    return std::unexpected(std::move(narrowed.error()));
  }
  ReadAccumulator accumulator;
  std::vector<GlobalId> homes;
  const auto* home = std::get_if<ProjectNarrowing::Qualified>(&narrowing.project.value);
  // `members` has an effect only with a qualified project id, since a bare one does not say which
  // source holds the home.
  if (members && home) {
    homes = expand_members(engine, home->id, accumulator.failures);
    // Member sources join even when the caller's selection left them out. The repeat pass then
    // keeps a source from getting two streams of the same kind.
    for (const GlobalId& member : homes) selected->push_back(member.source);
    drop_repeated(*selected);
  }
  // Taken after the expansion, so it covers the widened selection and the homes. The same text is
  // checked against the incoming token and written into the next one, so both must use this value.
  std::string fingerprint =
      query_fingerprint(kTaskListVerb, *selected, canonical_text(narrowing, homes));
  auto resumption = validate_page_token(engine, page.token, kItems, fingerprint);
  if (!resumption) return std::unexpected(std::move(resumption.error()));

  // No capability is demanded here, so a resolved source is left out only when the token says it
  // is finished.
  auto streams = item_streams(
      engine, accumulator, *selected, *resumption, std::nullopt,
      [&](const config::BuiltSource& built, const api::Capabilities& capabilities) {
        api::ProjectFilter project = contract_project_filter(narrowing.project);
        auto member = std::find_if(homes.begin(), homes.end(),
                                   [&](const GlobalId& m) { return m.source == built.name; });
        // A member's source is asked for the member project instead of the home. With a home
        // `work:A` and a member `personal:B`, `personal` is asked for project `B`, while `work`
        // keeps the filter made from the narrowing.
        if (member != homes.end()) project = api::ProjectFilter::is(member->native);
        return place_task_predicates(capabilities, narrowing.filters, project, narrowing.priorities,
                                     narrowing.commented_since, narrowing.metadata,
                                     narrowing.origin);
      });
  return finish_read(
      std::move(accumulator), streams, page.limit, *resumption, fingerprint,
      [&engine](const ReadStream<PlacedTaskQuery>& s, std::uint32_t budget) {
        // Stays empty when the engine has no progress display.
        std::function<void(std::size_t)> on_page;
        if (engine.progress) {
          // Streams are walked on separate threads but share one `engine.progress`, so reports
          // from several sources can interleave. The counter holds the pages fetched so far, hence
          // the added one: a count of 2 is shown as page 3.
          on_page = [&engine, &s](std::size_t tasks) {
            engine.progress->doing(
                fmt::format("reading {}, page {}", s.source, s.pages_fetched->load() + 1));
            engine.progress->listed(tasks);
          };
        }
        return walk_task_stream(*s.handle, s.query, s.start, *s.pages_fetched, budget, on_page);
      });
}

std::expected<QueryResponse<Qualified<api::Document>>, EngineError> list_documents(
    const Engine& engine, const ListPage& page, const DocumentNarrowing& narrowing) {
  auto selected = selected_sources(engine, page);
  if (!selected) return std::unexpected(std::move(selected.error()));
  if (auto narrowed = narrow_to_project_source(engine, narrowing.project, *selected); !narrowed) {
    return std::unexpected(std::move(narrowed.error()));
  }
  std::string fingerprint =
      query_fingerprint(kDocumentListVerb, *selected, canonical_text(narrowing));
  // An invalid token ends the read here, before a source is asked for documents.
  auto resumption = validate_page_token(engine, page.token, kItems, fingerprint);
  if (!resumption) return std::unexpected(std::move(resumption.error()));

  ReadAccumulator accumulator;
  // Documents have no member homes, so one project filter, built once, serves each source.
  api::ProjectFilter project = contract_project_filter(narrowing.project);
  auto streams =
      item_streams(engine, accumulator, *selected, *resumption,
                   Needed{&api::Capabilities::documents, Predicate::document},
                   [&](const config::BuiltSource&, const api::Capabilities& capabilities) {
                     return place_document_predicates(capabilities, narrowing.filters, project);
                   });
  auto read = finish_read(std::move(accumulator), streams, page.limit, *resumption, fingerprint,
                          [](const ReadStream<PlacedDocumentQuery>& s, std::uint32_t budget) {
                            return walk_document_stream(*s.handle, s.query, s.start,
                                                        *s.pages_fetched, budget);
                          });
  return read;
}

// Takes the same path as `list_documents`, but without a project to narrow to, so the selection is
// used as resolved and only the filters are placed per source.
std::expected<QueryResponse<Qualified<api::Project>>, EngineError> list_projects(
    const Engine& engine, const ListPage& page, const Filters& filters) {
  auto selected = selected_sources(engine, page);
  if (!selected) return std::unexpected(std::move(selected.error()));
  std::string fingerprint = query_fingerprint(kProjectListVerb, *selected, canonical_text(filters));
  auto resumption = validate_page_token(engine, page.token, kItems, fingerprint);
  if (!resumption) return std::unexpected(std::move(resumption.error()));

  ReadAccumulator accumulator;
  auto streams =
      item_streams(engine, accumulator, *selected, *resumption,
                   Needed{&api::Capabilities::projects, Predicate::project},
                   [&](const config::BuiltSource&, const api::Capabilities& capabilities) {
                     return place_project_predicates(capabilities, filters);
                   });
  return finish_read(std::move(accumulator), streams, page.limit, *resumption, fingerprint,
                     [](const ReadStream<PlacedProjectQuery>& s, std::uint32_t budget) {
                       return walk_project_stream(*s.handle, s.query, s.start, *s.pages_fetched,
                                                  budget);
                     });
}

std::expected<QueryResponse<Qualified<api::Label>>, EngineError> list_labels(const Engine& engine,
                                                                             const ListPage& page) {
  auto selected = selected_sources(engine, page);
  if (!selected) return std::unexpected(std::move(selected.error()));
  // Labels take no narrowing, so a fixed text stands in its place and the fingerprint varies only
  // with the selected sources.
  std::string fingerprint = query_fingerprint(kLabelListVerb, *selected, kNoNarrowingText);
  auto resumption = validate_page_token(engine, page.token, kItems, fingerprint);
  if (!resumption) return std::unexpected(std::move(resumption.error()));

  ReadAccumulator accumulator;
  auto streams = item_streams(
      engine, accumulator, *selected, *resumption, std::nullopt,
      [](const config::BuiltSource&, const api::Capabilities&) { return std::monostate{}; });
  return finish_read(std::move(accumulator), streams, page.limit, *resumption, fingerprint,
                     [](const ReadStream<std::monostate>& s, std::uint32_t budget) {
                       return walk_label_stream(*s.handle, s.start, *s.pages_fetched, budget);
                     });
}

std::expected<QueryResponse<SearchHit>, EngineError> search_items(const Engine& engine,
                                                                  const ListPage& page,
                                                                  const api::TextQuery& text,
                                                                  SearchKind kind) {
  auto selected = selected_sources(engine, page);
  if (!selected) return std::unexpected(std::move(selected.error()));
  // Tasks come before projects, and this order carries into the merge: sources A and B searched
  // for both kinds take turns as A tasks, A projects, B tasks, B projects.
  std::vector<StreamKind> kinds;
  if (kind != SearchKind::projects) kinds.push_back(StreamKind::tasks);
  if (kind != SearchKind::tasks) kinds.push_back(StreamKind::projects);
  std::string fingerprint = query_fingerprint(kSearchVerb, *selected, canonical_text(text));
  // The kinds are not part of the fingerprint text, so they are handed over separately. A source
  // has up to two streams here, and the token tells them apart by kind.
  auto resumption = validate_page_token(engine, page.token, kinds, fingerprint);
  if (!resumption) return std::unexpected(std::move(resumption.error()));

  ReadAccumulator accumulator;
  std::vector<ReadStream<PlacedSearch>> streams;
  for (const config::BuiltSource& built :
       resolve_selected_sources(engine, accumulator.failures, *selected)) {
    api::Capabilities capabilities = built.source->capabilities();
    for (StreamKind stream : kinds) {
      // Only the project stream is dropped; the source's tasks are still searched if they were
      // asked for.
      if (stream == StreamKind::projects && capabilities.projects == api::Support::unsupported) {
        plan_unavailable(accumulator.plans, built.name, *built.source, Predicate::project);
        continue;
      }
      // Position is kept per source and kind, so a source whose tasks are used up can go on giving
      // projects on later pages.
      auto start = resume_position(*resumption, built.name, stream);
      if (!start) continue;
      add_stream(streams, built, stream, place_search_predicates(capabilities, text, stream),
                 std::move(*start));
    }
  }
  return finish_read(std::move(accumulator), streams, page.limit, *resumption, fingerprint,
                     [](const ReadStream<PlacedSearch>& s, std::uint32_t budget) {
                       return walk_search_stream(*s.handle, s.query, s.start, *s.pages_fetched,
                                                 budget);
                     });
}

}  // namespace veltrax::core
