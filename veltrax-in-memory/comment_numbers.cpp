#include "veltrax-in-memory/comment_numbers.hpp"

#include <charconv>
#include <optional>

#include <fmt/format.h>

namespace veltrax::in_memory {

namespace {

// n when `id` is exactly "C-{n}" as a new comment would be written: n from
// 1, without a sign or leading zeros.
std::optional<std::uint64_t> comment_number(std::string_view id) {
  if (!id.starts_with("C-")) return std::nullopt;
  id.remove_prefix(2);
  if (id.empty() || id.front() == '0') return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, error] = std::from_chars(id.data(), id.data() + id.size(), n);
  if (error != std::errc() || end != id.data() + id.size()) return std::nullopt;
  return n;
}

}  // namespace

void CommentNumbers::hold(std::string_view id) {
  const auto n = comment_number(id);
  if (!n) return;
  held_.insert(*n);
  if (*n < next_) free_below_.erase(*n);
}

void CommentNumbers::release(std::string_view id) {
  const auto n = comment_number(id);
  if (!n || held_.erase(*n) == 0) return;
  if (*n < next_) free_below_.insert(*n);
}

std::string CommentNumbers::take() {
  std::uint64_t n = 0;
  if (!free_below_.empty()) {
    n = *free_below_.begin();
    free_below_.erase(free_below_.begin());
  } else {
    // Each number is stepped over once: `next_` only grows.
    while (held_.contains(next_)) ++next_;
    n = next_++;
  }
  held_.insert(n);
  return fmt::format("C-{}", n);
}

}  // namespace veltrax::in_memory
