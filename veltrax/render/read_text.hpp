// Text forms of the read reports: one row per item of a page, the query plan
// shown under `--explain`, and the rows of `sources list`.
#pragma once

#include <string>
#include <vector>

#include "veltrax-core/engine/result.hpp"
#include "veltrax-plugin-api/capability.hpp"
#include "veltrax-plugin-api/work.hpp"
#include "veltrax/render/text.hpp"

namespace veltrax::cli::render {

std::string contract_enum_word(core::Predicate value);

// id, status word, title, then the delivery note when the task has one.
std::string render_task_rows(const std::vector<core::Qualified<api::Task>>& items,
                             const TextStyle& style);
// id, status word, title.
std::string render_project_rows(const std::vector<core::Qualified<api::Project>>& items,
                                const TextStyle& style);
// id, location or "-", title.
std::string render_document_rows(const std::vector<core::Qualified<api::Document>>& items,
                                 const TextStyle& style);
// id, label name.
std::string render_label_rows(const std::vector<core::Qualified<api::Label>>& items,
                              const TextStyle& style);
// "<kind> <id>" of `from`, the dependency kind, "<kind> <id>" of `to`.
std::string render_edge_rows(const std::vector<core::QualifiedEdge>& items, const TextStyle& style);
// "task" or "project", id, title.
std::string render_search_rows(const std::vector<core::SearchHit>& items, const TextStyle& style);

// The rows of a page of any row type (one overload per row type).
std::string render_rows(const std::vector<core::Qualified<api::Task>>& items,
                        const TextStyle& style);
std::string render_rows(const std::vector<core::Qualified<api::Project>>& items,
                        const TextStyle& style);
std::string render_rows(const std::vector<core::Qualified<api::Document>>& items,
                        const TextStyle& style);
std::string render_rows(const std::vector<core::Qualified<api::Label>>& items,
                        const TextStyle& style);
std::string render_rows(const std::vector<core::QualifiedEdge>& items, const TextStyle& style);
std::string render_rows(const std::vector<core::SearchHit>& items, const TextStyle& style);

// "plan:", then per source its header line and its non-empty predicate lists.
std::string render_plan_text(const core::QueryPlan& plan, const TextStyle& style);

// Source name, plug-in kind, and the capabilities summary or
// "unavailable — <error>".
std::string render_source_rows(const std::vector<core::SourceListing>& listings,
                               const TextStyle& style);

// "native: ...; deps: task ..., project ...; page <= N".
std::string render_capabilities_summary(const api::Capabilities& capabilities);

}  // namespace veltrax::cli::render
