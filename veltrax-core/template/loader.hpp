// Where templates are looked up by name, and the records the chain
// operations pass between them.
//
// A `TemplateLoader` holds a search path of directories and templates
// registered by name (a loader document's `templates`). `find_template`
// looks a name up: a plain relative name in each search-path directory in
// turn, then among the registered templates; a file wins over a registered
// template of the same name. A chain is loaded only after
// `check_search_path` has passed, so a bad directory fails the load even
// when the template would be found elsewhere.
//
// `LoadedTemplate` is one file of a chain; `NamedTemplates` is what the
// template-name expressions of a chain computed during a discovery render
// (discovery.hpp). Loading whole chains is chain.hpp's.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "veltrax-core/template/failure.hpp"
#include "veltrax-core/template/values.hpp"
#include "veltrax-plugin-api/template_list.hpp"

namespace veltrax::core {

struct TemplateLoader {
  // Directory texts, searched in list order.
  std::vector<std::string> search_path;
  // In registration order; the first of two same-named entries is found.
  std::vector<api::NamedSource> templates;

  friend bool operator==(const TemplateLoader&, const TemplateLoader&) = default;
};

// Append without any check; duplicates are kept.
void add_search_directory(TemplateLoader& loader, std::string directory);
void add_named_template(TemplateLoader& loader, std::string name, std::string source);

// Every search-path directory, looked up following symbolic links, must be a
// directory: else `SearchPath` naming the first bad one, with the system's
// error text or "it is not a directory".
std::expected<void, TemplateError> check_search_path(const TemplateLoader& loader);

// The source of the template called `name`, or nothing when no directory and
// no registered template holds it. Only a name whose every component is
// plain (no root, no leading `.`, no `..`) is looked for on the search path;
// there a candidate that is not a regular file is passed over. A candidate
// that cannot be read is `Unreadable` (the candidate's path); one that is not
// UTF-8, or holds more than kMaxTemplateFileBytes, is `Malformed` (the name).
std::expected<std::optional<std::string>, TemplateError> find_template(const TemplateLoader& loader,
                                                                       std::string_view name);

// The most bytes a template file may hold. A larger file is refused having
// read no more than that, so that no template costs more than a few hundred
// MiB to load and compile.
inline constexpr std::size_t kMaxTemplateFileBytes = 4 << 20;

// Why a template file is refused for its size: "it holds more than 4194304
// bytes, the most a template file may hold".
std::string template_file_too_large();

// Why a file could not be read: the system's error text, or that it holds
// more than the bytes asked for.
struct TemplateReadError {
  std::string reason;
  bool too_large = false;
};

// The bytes of the file at `path`, following symbolic links; none when
// nothing is there; otherwise the system's error text (a folder gives "Is a
// directory"), or `too_large` once more than `max_bytes` are there.
std::expected<std::optional<std::string>, TemplateReadError> read_template_bytes(
    const std::string& path, std::size_t max_bytes = kMaxTemplateFileBytes);

// One file of a chain.
struct LoadedTemplate {
  // The name it was found under; for an entry given by path, its file name.
  std::string name;
  // The whole text, front matter included: what the chain digest covers.
  std::string source;
  std::string body;
  // Its own declarations.
  std::vector<TemplateVariable> variables;
  // For each reference of its body that was answered, the name that
  // answered it, in body order.
  std::vector<std::string> references;
  std::size_t lines_before_body = 0;

  friend bool operator==(const LoadedTemplate&, const LoadedTemplate&) = default;
};

// (template name, ordinal of a template-name expression in its body) to the
// name lists that expression gave, each list once, in the order met. Ordered
// by name in byte order, then by ordinal.
using NamedTemplateKey = std::pair<std::string, std::size_t>;
using NamedTemplates = std::map<NamedTemplateKey, std::vector<std::vector<std::string>>>;

}  // namespace veltrax::core
