// The five list reads: `task list`, `document list`, `project list`, `label
// list` and `search`. Each takes a selection of sources, a narrowing, a page
// limit and an optional page token, and answers one page of qualified rows
// with the plan of what every source was asked, the failures of the sources
// that could not answer, and the token of the next page.
//
// A read fails as a whole only before any source is asked: a named source
// that is not configured, nothing to select, a project filter naming an
// unconfigured source, or a page token that does not resume this read.
// Everything else (a broken source, a source that cannot hold the rows, a
// failed walk, a faulty member list) is part of the response.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "veltrax-core/engine/engine.hpp"
#include "veltrax-core/engine/error.hpp"
#include "veltrax-core/engine/result.hpp"
#include "veltrax-core/plan.hpp"
#include "veltrax-plugin-api/query.hpp"

namespace veltrax::core {

// What every list read takes besides its narrowing: the `--source` names
// (empty for the configured selection), the most rows the page may hold, and
// the token a previous page printed.
struct ListPage {
  std::vector<std::string> selection;
  std::uint32_t limit = 1;
  std::optional<std::string> token;
};

// Whether a list's project filter names a project some source it reads
// holds: asked after an empty first page, so that a read that finds rows
// sends nothing more. `NoSuchProject` when no source asked holds it; a source
// that cannot be asked, or fails, is left to the list, which reports it.
std::expected<void, EngineError> check_listed_project_held(const Engine& engine,
                                                           const ListPage& page,
                                                           const ProjectNarrowing& project);

// With `members`, a project filter naming a home project by its qualified
// id also reads the member projects its `veltrax.members` record names, each
// in its own source.
std::expected<QueryResponse<Qualified<api::Task>>, EngineError> list_tasks(
    const Engine& engine, const ListPage& page, const TaskNarrowing& narrowing, bool members);

std::expected<QueryResponse<Qualified<api::Document>>, EngineError> list_documents(
    const Engine& engine, const ListPage& page, const DocumentNarrowing& narrowing);

std::expected<QueryResponse<Qualified<api::Project>>, EngineError> list_projects(
    const Engine& engine, const ListPage& page, const Filters& filters);

std::expected<QueryResponse<Qualified<api::Label>>, EngineError> list_labels(const Engine& engine,
                                                                             const ListPage& page);

// Task hits, project hits, or both interleaved (each source's task stream
// just before its project stream).
std::expected<QueryResponse<SearchHit>, EngineError> search_items(const Engine& engine,
                                                                  const ListPage& page,
                                                                  const api::TextQuery& text,
                                                                  SearchKind kind);

}  // namespace veltrax::core
