// The command line's values turned into the program's own before anything
// is built: qualified ids, pins and source names. Each refusal is the
// command's failure, of class refused, with no source and no wait; of
// several bad values the first met is the one reported.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "veltrax-core/global_id.hpp"
#include "veltrax/driver/failure.hpp"

namespace veltrax::driver {

using QualifiedId = core::GlobalId;

// `<source>:<native>`: the source part must be a usable source name, the
// native part is everything after the first colon. Kind "invalid-id".
std::expected<QualifiedId, Failure> qualified_id_arg(std::string_view text);

// Each in order; the first refusal is the answer.
std::expected<std::vector<QualifiedId>, Failure> qualified_ids_arg(
    const std::vector<std::string>& texts);

struct Pin {
  QualifiedId id;
  std::string version;
};

// `<ID>=<VERSION>`, split at the first "=". Kinds "invalid-pin", "invalid-id".
std::expected<Pin, Failure> pin_arg(std::string_view text);
std::expected<std::vector<Pin>, Failure> pins_arg(const std::vector<std::string>& texts);

// Only the form of each name is checked. Kind "invalid-source-name".
std::expected<std::vector<std::string>, Failure> source_names_arg(
    const std::vector<std::string>& names);

}  // namespace veltrax::driver
