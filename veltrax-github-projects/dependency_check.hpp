// The check a write makes of the items it names as dependencies before it
// records any: each item of this board must exist and be of the kind the
// write names (a document never is), and the accepted ones are sorted into
// the ids that become GitHub blocked-by relations and the references the
// item's slot records instead. Items are read 24 to a request; items the
// caller already holds, items of other sources and items created in this
// command cost nothing.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "veltrax-plugin-api/id.hpp"
#include "veltrax-plugin-api/source.hpp"

namespace veltrax::github {

struct GitHubProjectsSource;

struct DependencySplit {
  std::vector<std::string> native_ids;          // become blocked-by relations
  std::vector<api::DependencyEndpoint> passed;  // recorded in the slot
};

// `related` are nodes of the related-issue shape the caller holds (an
// item's current blockers): an item among them is not read again.
// `native_kind` is the kind whose issues become relations; none when the
// written item can hold no relation (a document, a draft).
api::SourceResult<DependencySplit> check_dependency_items(
    GitHubProjectsSource& source, std::span<const api::DependencyEndpoint> references,
    std::span<const nlohmann::json> related, std::optional<api::ItemKind> native_kind);

}  // namespace veltrax::github
