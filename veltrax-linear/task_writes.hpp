// The task writes of the Linear source beyond the `TaskSource` overrides:
// the two steps several of them share, and the reading of a mutation's
// answer and the read-back check that the project and document writes
// share with them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "veltrax-linear/fields.hpp"
#include "veltrax-linear/team.hpp"
#include "veltrax-plugin-api/source.hpp"
#include "veltrax-plugin-api/work.hpp"

namespace veltrax::linear {

// Sets the issue's workflow state for `category` and answers the issue as
// the mutation's answer gives it; none when Linear does not know the id (an
// identifier or an id) or the issue is archived. A failed mutation drops
// the cached team context.
SourceResult<std::optional<api::Task>> write_status_and_read(LinearSource& source,
                                                             const api::NativeId& id,
                                                             api::StatusCategory category);

// Replaces the issue's whole description (null for none), checking that the
// answer names the issue written.
SourceResult<void> write_issue_description(const LinearSource& source, const api::NativeId& id,
                                           const std::optional<std::string>& description);

// A delivery list checked against the task `own` itself and repeats, then
// qualified with the source's name as the metadata slot stores it; a
// refusal is `refused`.
SourceResult<std::vector<std::string>> qualified_ref_list(const LinearSource& source,
                                                          std::string_view key,
                                                          const api::NativeId& own,
                                                          const std::vector<api::TaskRef>& list);

// The payload's item (`issue`, `project`, ...) of a mutation that
// succeeded; malformed "missing {root}.{member}" when absent or null.
SourceResult<const nlohmann::json*> answered_mutation_item(const nlohmann::json& data,
                                                           MutationName name,
                                                           std::string_view member);

// The `to` of each edge, in order.
std::vector<api::DependencyEndpoint> edge_targets(const std::vector<api::DependencyEdge>& edges);

// Refused unless `text` splits back into `content` (none as empty) and
// `records`: what is sent must read back as what was asked for.
SourceResult<void> check_reads_back(const LinearSource& source,
                                    const std::optional<std::string>& text,
                                    const std::optional<std::string>& content,
                                    const api::Metadata& records);

// Brings the relations of the item just written (`id`, of `kind`) in line
// with its edges: `targets` as resolved, in the order of `depends_on`;
// `relations` is the rewrite's answered item with its relations, null after
// a create. A
// failure keeps its kind and says the item (`kind_word` "issue" or
// "project") was written.
SourceResult<void> sync_written_relations(const LinearSource& source, api::ItemKind kind,
                                          std::string_view kind_word, const api::NativeId& id,
                                          const nlohmann::json* relations,
                                          std::vector<api::DependencyEndpoint> targets,
                                          const std::vector<api::DependencyEdge>& depends_on);

// The checks and lookups of `write_task`, without its mutation; the project
// and document writes have theirs (item_writes.hpp).
SourceResult<void> check_issue_write(LinearSource& source, const api::TaskWrite& write);

// Linear's number of a priority: none 0, urgent 1, high 2, medium 3, low 4.
int linear_priority_number(api::Priority priority);

}  // namespace veltrax::linear
