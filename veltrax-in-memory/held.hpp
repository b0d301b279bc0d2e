// What the in-memory source holds of each kind, in held order, with the
// positions of each id: a copy of N items reads and writes each item, and
// its edges, by id, and comparing that id with every one held made it cost
// N times N.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "veltrax-plugin-api/work.hpp"

namespace veltrax::in_memory {

namespace held_detail {

struct IdHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view id) const noexcept {
    return std::hash<std::string_view>{}(id);
  }
};

template <class Value>
using ById = std::unordered_map<std::string, Value, IdHash, std::equal_to<>>;

}  // namespace held_detail

// The held items of one kind (tasks, projects or documents) in held order,
// with the position of each id. Ids are unique within a kind, and an item's
// id is never changed in place.
template <class Item>
class HeldItems {
 public:
  HeldItems() = default;
  explicit HeldItems(std::vector<Item> items) : items_(std::move(items)) { index_from(0); }

  const std::vector<Item>& rows() const { return items_; }
  std::size_t size() const { return items_.size(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

  // The held item with `id`, or null.
  Item* find(std::string_view id) {
    const auto found = positions_.find(id);
    return found == positions_.end() ? nullptr : &items_[found->second];
  }
  const Item* find(std::string_view id) const {
    const auto found = positions_.find(id);
    return found == positions_.end() ? nullptr : &items_[found->second];
  }

  // Appends an item whose id no held item has.
  void append(Item item) {
    items_.push_back(std::move(item));
    index_from(items_.size() - 1);
  }

  // Removes the item with `id`, if one is held; the others keep their order.
  void erase(std::string_view id) {
    const auto found = positions_.find(id);
    if (found == positions_.end()) return;
    const std::size_t at = found->second;
    positions_.erase(found);
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(at));
    index_from(at);
  }

  // Calls `change` on every item in held order; it leaves each id as it is.
  template <class Change>
  void change_each(Change change) {
    for (Item& item : items_) change(item);
  }

 private:
  void index_from(std::size_t first) {
    for (std::size_t i = first; i < items_.size(); ++i)
      positions_.insert_or_assign(items_[i].id, i);
  }

  std::vector<Item> items_;
  held_detail::ById<std::size_t> positions_;
};

// The dependency edges between items of one kind in held order, with the
// positions of the edges at each endpoint (ids compared as text, whatever
// the endpoint's kind or qualification), so that reading, replacing or
// removing one item's edges looks at that item's edges alone. A removed
// edge leaves a gap until the gaps outnumber the edges held, when the list
// is packed again.
class HeldEdges {
 public:
  HeldEdges() = default;
  explicit HeldEdges(std::vector<api::DependencyEdge> edges);

  // Which end of an edge an id is looked up at.
  enum class End { from, to };

  // The positions of the held edges whose `end` has `id`, in held order.
  std::vector<std::size_t> at(std::string_view id, End end) const;
  const api::DependencyEdge& operator[](std::size_t position) const { return edges_[position]; }

  void append(api::DependencyEdge edge);
  // Removes every edge from `id`; the others keep their order.
  void erase_from(std::string_view id);
  // Removes every edge from or to `id`; the others keep their order.
  void erase_touching(std::string_view id);

 private:
  void gone(std::size_t position);
  void pack_when_sparse();

  std::vector<api::DependencyEdge> edges_;
  std::vector<bool> removed_;
  std::size_t removed_count_ = 0;
  // Positions in `edges_`, ascending; removed ones are skipped when read.
  held_detail::ById<std::vector<std::size_t>> from_;
  held_detail::ById<std::vector<std::size_t>> to_;
};

}  // namespace veltrax::in_memory
