// Reads of one task or one project by its qualified id. Such a read asks
// exactly one source once and answers in the shape of a list read: a
// `QueryResponse` of at most one item, with the plan of what the source was
// asked and its failure if it failed. Whether an empty answer is an error is
// the caller's decision.
//
// Also `indices_with_key`, with which `task show-many` groups its ids by
// source before each source's tasks are read together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "veltrax-core/engine/engine.hpp"
#include "veltrax-core/engine/error.hpp"
#include "veltrax-core/engine/result.hpp"
#include "veltrax-core/global_id.hpp"

namespace veltrax::core {

// Fails only when the id's source is not configured (or nothing is). A
// broken source, or one that answers an error, is a failure in `errors`; a
// source that holds no such item gives no item.
std::expected<QueryResponse<Qualified<api::Task>>, EngineError> get_task_read(const Engine& engine,
                                                                              const GlobalId& id);
std::expected<QueryResponse<Qualified<api::Project>>, EngineError> get_project_read(
    const Engine& engine, const GlobalId& id);

// The positions in [start, end) of the rows whose key equals `key`, in
// ascending order.
template <typename Row, typename KeyOf>
std::vector<std::uint32_t> indices_with_key(const std::vector<Row>& rows, std::size_t start,
                                            std::size_t end, std::string_view key, KeyOf key_of) {
  std::vector<std::uint32_t> positions;
  for (std::size_t at = start; at < end; ++at) {
    if (at >= rows.size()) throw std::logic_error("a position past the rows is never asked for");
    if (std::string_view(key_of(rows[at])) == key) {
      positions.push_back(static_cast<std::uint32_t>(at));
    }
  }
  return positions;
}

// Qualified ids keyed by their source name.
std::vector<std::uint32_t> indices_with_key(const std::vector<GlobalId>& ids, std::size_t start,
                                            std::size_t end, std::string_view source);

}  // namespace veltrax::core
