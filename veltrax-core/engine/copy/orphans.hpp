// The tasks a project copy left behind at its destination: tasks filed under
// a destination project that earlier copies wrote from tasks of the copied
// project's source, which this copy no longer carried. A copy never deletes
// at the destination; it reports each of them `orphaned` and leaves it as
// it is.
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "veltrax-core/engine/copy/carried.hpp"
#include "veltrax-core/engine/copy/report.hpp"
#include "veltrax-core/engine/error.hpp"
#include "veltrax-core/global_id.hpp"

namespace veltrax::config {
struct BuiltSource;
}

namespace veltrax::core {

// One `orphaned` outcome per task of `destination` filed under `project`
// whose `veltrax.origin` names an item of `source` that is none of
// `carried`, in the order the destination answered them. A failed or
// malformed walk is the copy's source failure naming the destination.
std::expected<std::vector<CopyOutcome>, EngineError> find_orphans(
    const config::BuiltSource& destination, std::string_view source, const api::NativeId& project,
    const CarriedIds& carried);

}  // namespace veltrax::core
