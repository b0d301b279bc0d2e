/*
 * Checks and parses the names and ids by which items, sources and repositories are referred to. A
 * qualified id is split at its first colon, so the native part may hold colons of its own.
 * `is_source_name` decides what may stand before that colon: the two parsers reach it through
 * `SourceName::create` and pass on its refusal text, while `split_qualified_id` calls it directly
 * and answers yes or no.
 */
#include "veltrax-plugin-api/id.hpp"

#include <fmt/format.h>

#include <set>

#include "platform/quoted.hpp"
#include "platform/unicode.hpp"

namespace veltrax::api {
namespace {

// The displayed refusal of a text that is no source name, which the task
// reference and endpoint parsers pass on as their own.
std::expected<void, std::string> check_source_part(std::string_view text) {
  auto name = SourceName::create(text);
  if (!name) return std::unexpected(name.error().display());
  return {};
}

}  // namespace

std::string_view word(ItemKind kind) {
  return kind == ItemKind::task ? "task" : "project";
}

// Compares against `word`, so the words read stay those written. The match is exact: `Task` is
// refused.
std::expected<ItemKind, std::string> match_item_kind_word(std::string_view text) {
  for (auto kind : kAllItemKinds) {
    if (word(kind) == text) return kind;
  }
  return std::unexpected(fmt::format("unknown variant `{}`, expected `task` or `project`", text));
}

std::string_view word(RenderedItemKind kind) {
  switch (kind) {
    case RenderedItemKind::task:
      return "task";
    case RenderedItemKind::document:
      return "document";
    case RenderedItemKind::project:
      return "project";
  }
  // Reached only by a value that is none of the cases above; the switch has no default.
  return "task";
}

// Plain ASCII ranges keep the locale out of the answer. `a-1` and even `a-` pass; `-a`, `A` and
// the empty text do not.
bool is_source_name(std::string_view text) {
  if (text.empty()) return false;
  const auto lower_or_digit = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  if (!lower_or_digit(text.front())) return false;
  for (char c : text.substr(1)) {
    if (!lower_or_digit(c) && c != '-') return false;
  }
  return true;
}

std::expected<SourceName, SourceError> SourceName::create(std::string_view text) {
  // `PATTERN` is only quoted in the message, while the test itself is coded in `is_source_name`,
  // so the two must be changed together.
  if (!is_source_name(text)) {
    return std::unexpected(SourceError::config(
        fmt::format("source name {} is not usable; names must match {} (lower-case letters, digits "
                    "and hyphens, starting with a letter or digit)",
                    platform::quoted_form(text), PATTERN)));
  }
  return SourceName(std::string(text));
}

std::expected<std::string, std::string> check_plugin_kind(std::string_view text) {
  if (platform::is_blank(text)) {
    return std::unexpected(std::string("plugin kind must contain a non-whitespace character"));
  }
  return std::string(text);
}

std::string qualify_native_id(std::string_view id, const SourceName& source) {
  // A colon anywhere counts as already qualified, and the part before it is not checked. With
  // source `work`, `12` becomes `work:12` and `a:b` stays as it is, whereas `join_qualified_id`
  // would give `work:a:b`.
  if (id.find(':') != std::string_view::npos) return std::string(id);
  return join_qualified_id(source, id);
}

std::string join_qualified_id(const SourceName& source, std::string_view id) {
  std::string out = source.str();
  out += ':';
  out += id;
  return out;
}

// `work:7` and `work:a:b` pass; `7`, `work:` and `:7` do not, the last because an empty source
// name is refused.
bool split_qualified_id(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon + 1 == text.size()) return false;
  return is_source_name(text.substr(0, colon));
}

std::expected<TaskRef, std::string> parse_task_ref(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("an empty string names no task"));
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return TaskRef(std::string(text));
  // The source part is judged before the native part, so `Bad:` is refused for its name and
  // `work:` for naming no task.
  if (auto checked = check_source_part(text.substr(0, colon)); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (colon + 1 == text.size()) {
    return std::unexpected(
        fmt::format("{} names a source and no task in it", platform::quoted_form(text)));
  }
  return TaskRef(std::string(text));
}

// The parser below sets `qualified_` only after finding a colon, so the search here succeeds for
// what it builds. The result is a view into `id_` and must not outlive the endpoint.
std::optional<std::string_view> DependencyEndpoint::source() const {
  if (!qualified_) return std::nullopt;
  return std::string_view(id_).substr(0, id_.find(':'));
}

std::expected<DependencyEndpoint, std::string> parse_dependency_endpoint(std::string_view text,
                                                                         ItemKind kind) {
  if (text.empty()) {
    return std::unexpected(std::string("a dependency endpoint id cannot be empty"));
  }
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return DependencyEndpoint(std::string(text), kind, false);
  if (auto checked = check_source_part(text.substr(0, colon)); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (colon + 1 == text.size()) {
    return std::unexpected(std::string("a qualified dependency endpoint must name a native id"));
  }
  return DependencyEndpoint(std::string(text), kind, true);
}

std::expected<Repository, std::string> parse_repository_origin(std::string_view text) {
  // Walks the text slash by slash and needs three or more parts: `host/owner/name` and
  // `host/a/b/c` pass, `host/name` has two and fails.
  const auto accepted = [&] {
    if (text.empty()) return false;
    if (text.find("://") != std::string_view::npos) return false;
    if (text.ends_with(".git")) return false;
    if (platform::contains_white_space(text)) return false;
    std::size_t parts = 0;
    std::size_t start = 0;
    while (true) {
      const auto slash = text.find('/', start);
      const auto part =
          text.substr(start, slash == std::string_view::npos ? text.npos : slash - start);
      // An empty part catches leading, trailing and doubled slashes, so `host/owner/name/` is
      // refused at its fourth part.
      if (part.empty() || part == "." || part == "..") return false;
      ++parts;
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    return parts >= 3;
  }();
  if (!accepted) {
    return std::unexpected(fmt::format(
        "{} is not a normalized repository origin; use host/owner/name without a scheme or .git "
        "suffix",
        platform::quoted_form(text)));
  }
  return Repository(std::string(text));
}

std::expected<std::vector<Repository>, std::string> check_repository_list(
    std::vector<Repository> list) {
  // The set holds views, so the text behind `str()` must stay in place while the loop runs; `list`
  // is not changed until it is returned, in its original order. Equality is exact, so origins
  // differing in case count as two.
  std::set<std::string_view> seen;
  for (const auto& repository : list) {
    if (!seen.insert(repository.str()).second) {
      return std::unexpected(
          fmt::format("{} is listed twice; a repository list names each origin once",
                      platform::quoted_form(repository.str())));
    }
  }
  return list;
}

}  // namespace veltrax::api
