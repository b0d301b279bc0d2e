// The source's failures as the `unexpected` values its operations return.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "veltrax-plugin-api/error.hpp"

namespace veltrax::local_md {

inline std::unexpected<api::SourceError> config_error(std::string message) {
  return std::unexpected(api::SourceError::config(std::move(message)));
}
// What a failed write adds when the system lets this user write nothing in
// the folder: the folder was reached, so its failure is said as it is, with
// no word of a source that could not be reached.
inline constexpr std::string_view kNotWritableHere =
    "; the folder was found, but the system lets this user write nothing there; next: make it "
    "writable for the user running veltrax, or point the source's root at a folder that is";

// `unavailable`, said as it is (`here`) when the message ends with
// `kNotWritableHere`.
std::unexpected<api::SourceError> unavailable(std::string message);
inline std::unexpected<api::SourceError> malformed(std::string message) {
  return std::unexpected(api::SourceError::malformed(std::move(message)));
}
inline std::unexpected<api::SourceError> refused(std::string message) {
  return std::unexpected(api::SourceError::refused(std::move(message)));
}

// An item file this command found and then did not find again: another
// command deleted it meanwhile. Said as it is (`here`), with its next step.
std::unexpected<api::SourceError> deleted_meanwhile(std::string_view path);

}  // namespace veltrax::local_md
