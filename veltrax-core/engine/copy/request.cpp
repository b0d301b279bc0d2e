/*
 * Decides from the request's own fields whether comments are needed; items given by id count only
 * under `--comments`.
 */
#include "veltrax-core/engine/copy/request.hpp"

namespace veltrax::core {

bool needs_comments(const CopyRequest& request) {
  if (request.comments) return true;
  const auto* query = std::get_if<CopyItems::ByQuery>(&request.items.value);
  return query != nullptr && query->narrowing.commented_since.has_value();
}

}  // namespace veltrax::core
