// The source's failures as the `unexpected` values its operations return.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include "veltrax-plugin-api/error.hpp"

namespace veltrax::local_md {

inline std::unexpected<api::SourceError> config_error(std::string message) {
  return std::unexpected(api::SourceError::config(std::move(message)));
}
inline std::unexpected<api::SourceError> unavailable(std::string message) {
  return std::unexpected(api::SourceError::unavailable(std::move(message)));
}
inline std::unexpected<api::SourceError> malformed(std::string message) {
  return std::unexpected(api::SourceError::malformed(std::move(message)));
}
inline std::unexpected<api::SourceError> refused(std::string message) {
  return std::unexpected(api::SourceError::refused(std::move(message)));
}

}  // namespace veltrax::local_md
