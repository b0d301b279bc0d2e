// What the parser matched, and a reader that moves typed values out of it.
#pragma once

#include <any>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrax::platform::cli {

struct MatchedArg {
  std::vector<std::any> values;
  // Given on the command line, as opposed to filled in from a default.
  bool explicit_given = false;
};

// The match of one command level; the chosen verb's match hangs below it.
struct Matches {
  // In the order the arguments were first met; defaults and flags follow.
  std::vector<std::pair<std::string, MatchedArg>> args;
  std::string subcommand_name;
  std::unique_ptr<Matches> subcommand;

  MatchedArg* find(std::string_view id);
  const MatchedArg* find(std::string_view id) const;
  MatchedArg& entry(std::string_view id);
  bool is_present(std::string_view id) const;
};

// Reads a record's fields out of a match by argument id, moving each value.
// A value that is missing where the definition guarantees one is recorded as
// the first failure (and a default is returned), so a record reads straight
// through and the caller checks once. A value of another type than asked for
// is a defect of the program and throws std::logic_error.
class MatchReader {
 public:
  explicit MatchReader(Matches& matches) : matches_(matches) {}

  bool flag(std::string_view id);

  template <class T>
  T required(std::string_view id) {
    auto* m = matches_.find(id);
    if (m == nullptr || m->values.empty()) {
      missing(id);
      return T{};
    }
    return take<T>(id, m->values.front());
  }

  template <class T>
  std::optional<T> optional(std::string_view id) {
    auto* m = matches_.find(id);
    if (m == nullptr || m->values.empty()) return std::nullopt;
    return take<T>(id, m->values.front());
  }

  template <class T>
  std::vector<T> list(std::string_view id) {
    std::vector<T> out;
    auto* m = matches_.find(id);
    if (m == nullptr) return out;
    for (auto& v : m->values) out.push_back(take<T>(id, v));
    return out;
  }

  // Absent unless the argument was given at least once.
  template <class T>
  std::optional<std::vector<T>> optional_list(std::string_view id) {
    auto* m = matches_.find(id);
    if (m == nullptr || !m->explicit_given) return std::nullopt;
    return list<T>(id);
  }

  const std::optional<std::string>& failure() const { return failure_; }

 private:
  template <class T>
  T take(std::string_view id, std::any& value) {
    auto* typed = std::any_cast<T>(&value);
    if (typed == nullptr) mismatch(id);
    return std::move(*typed);
  }
  void missing(std::string_view id);
  [[noreturn]] static void mismatch(std::string_view id);

  Matches& matches_;
  std::optional<std::string> failure_;
};

}  // namespace veltrax::platform::cli
