/*
 * Looks up matched arguments by id with a linear walk over the entries, and holds the parts of
 * MatchReader that need no template.
 */
#include "platform/cli/matches.hpp"

#include <stdexcept>

#include <fmt/format.h>

namespace veltrax::platform::cli {

MatchedArg* Matches::find(std::string_view id) {
  for (auto& [name, m] : args)
    if (name == id) return &m;
  return nullptr;
}

const MatchedArg* Matches::find(std::string_view id) const {
  for (const auto& [name, m] : args)
    if (name == id) return &m;
  return nullptr;
}

// Adding an entry can move the others, so a reference obtained earlier must not be used after a
// call with a new id.
MatchedArg& Matches::entry(std::string_view id) {
  if (auto* m = find(id)) return *m;
  args.emplace_back(std::string(id), MatchedArg{});
  return args.back().second;
}

bool Matches::is_present(std::string_view id) const {
  const auto* m = find(id);
  return m != nullptr && m->explicit_given;
}

bool MatchReader::flag(std::string_view id) {
  auto* m = matches_.find(id);
  if (m == nullptr || m->values.empty()) {
    missing(id);
    return false;
  }
  return take<bool>(id, m->values.front());
}

// Later failures are dropped, so the first missing id is the one reported.
void MatchReader::missing(std::string_view id) {
  if (!failure_) failure_ = fmt::format("the following required argument was not provided: {}", id);
}

void MatchReader::mismatch(std::string_view id) {
  throw std::logic_error(fmt::format(
      "Mismatch between definition and access of `{}`: the stored value has another type", id));
}

}  // namespace veltrax::platform::cli
