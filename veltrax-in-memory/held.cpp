/*
 * Keeps edges in one list with two indexes from endpoint id to positions in it, so one item's
 * edges are found without a scan. Removal only marks a position in `removed_`; `pack_when_sparse`
 * later rebuilds list and indexes together. `edges_` and `removed_` have equal length between
 * calls.
 */
#include "veltrax-in-memory/held.hpp"

namespace veltrax::in_memory {

namespace {

// Gaps are packed away once there are more of them than edges, and at
// least this many.
constexpr std::size_t kPackFrom = 64;

}  // namespace

HeldEdges::HeldEdges(std::vector<api::DependencyEdge> edges) {
  edges_.reserve(edges.size());
  for (auto& edge : edges) append(std::move(edge));
}

std::vector<std::size_t> HeldEdges::at(std::string_view id, End end) const {
  const auto& positions = end == End::from ? from_ : to_;
  std::vector<std::size_t> found;
  const auto listed = positions.find(id);
  if (listed == positions.end()) return found;
  for (const std::size_t position : listed->second) {
    if (!removed_[position]) found.push_back(position);
  }
  return found;
}

void HeldEdges::append(api::DependencyEdge edge) {
  const std::size_t position = edges_.size();
  from_[edge.from.id()].push_back(position);
  to_[edge.to.id()].push_back(position);
  edges_.push_back(std::move(edge));
  removed_.push_back(false);
}

void HeldEdges::gone(std::size_t position) {
  // An edge from an id to itself is listed at both ends, so `erase_touching` reaches it twice;
  // without this test it would be counted twice.
  if (removed_[position]) return;
  removed_[position] = true;
  ++removed_count_;
}

void HeldEdges::erase_from(std::string_view id) {
  const auto listed = from_.find(id);
  if (listed == from_.end()) return;
  for (const std::size_t position : listed->second) gone(position);
  from_.erase(listed);
  pack_when_sparse();
}

void HeldEdges::erase_touching(std::string_view id) {
  for (auto* positions : {&from_, &to_}) {
    const auto listed = positions->find(id);
    if (listed == positions->end()) continue;
    for (const std::size_t position : listed->second) gone(position);
    positions->erase(listed);
  }
  pack_when_sparse();
}

void HeldEdges::pack_when_sparse() {
  // With 100 edges, 50 removed are not more than the 50 held, so nothing moves; at 51 removed
  // against 49 held the list is packed. Positions handed out earlier by `at` are then stale.
  if (removed_count_ < kPackFrom || removed_count_ <= edges_.size() - removed_count_) return;
  std::vector<api::DependencyEdge> kept;
  kept.reserve(edges_.size() - removed_count_);
  for (std::size_t i = 0; i < edges_.size(); ++i) {
    if (!removed_[i]) kept.push_back(std::move(edges_[i]));
  }
  edges_.clear();
  removed_.clear();
  removed_count_ = 0;
  from_.clear();
  to_.clear();
  for (auto& edge : kept) append(std::move(edge));
}

}  // namespace veltrax::in_memory
