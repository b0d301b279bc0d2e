// The ids of the items one copy carries, in planning order. Every edge,
// `delivers` entry, reference and orphan candidate asks whether an id is
// carried, so the ids are held in a set with the position each was planned
// at: looking through a list for each made a copy of N items with edges cost
// N times N.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <map>
#include <utility>
#include <vector>

#include "veltrax-core/global_id.hpp"

namespace veltrax::core {

class CarriedIds {
 public:
  CarriedIds() = default;
  CarriedIds(std::initializer_list<GlobalId> ids) {
    for (const GlobalId& id : ids) push_back(id);
  }
  explicit CarriedIds(const std::vector<GlobalId>& ids) {
    for (const GlobalId& id : ids) push_back(id);
  }

  bool contains(const GlobalId& id) const { return positions_.contains(id); }
  bool empty() const { return positions_.empty(); }
  std::size_t size() const { return positions_.size(); }

  // Adds `id` after those planned before it; an id planned already keeps
  // its place.
  void push_back(GlobalId id) { positions_.try_emplace(std::move(id), next_++); }
  void erase(const GlobalId& id) { positions_.erase(id); }

  // The ids in planning order.
  std::vector<GlobalId> ids() const {
    std::vector<std::pair<std::size_t, const GlobalId*>> ordered;
    ordered.reserve(positions_.size());
    for (const auto& [id, position] : positions_) ordered.emplace_back(position, &id);
    std::sort(ordered.begin(), ordered.end());
    std::vector<GlobalId> out;
    out.reserve(ordered.size());
    for (const auto& entry : ordered) out.push_back(*entry.second);
    return out;
  }

 private:
  std::map<GlobalId, std::size_t> positions_;
  std::size_t next_ = 0;
};

}  // namespace veltrax::core
