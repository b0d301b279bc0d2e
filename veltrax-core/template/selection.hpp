// Which template a command renders: a template file with its search-path
// directories, or a template loader document, a JSON object naming the
// entry template, the directories to search, templates given inline and the
// reference an item records (and, optionally, the digest the chain must
// have).
//
// `select_template` turns the command's arguments into a
// `TemplateSelection`, reading the loader document (from a file or from
// standard input) when one is named; `read_template_loader` checks a loader
// document's text. Loading the selected chain is commands.hpp's.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "veltrax-core/template/failure.hpp"
#include "veltrax-core/template/outcome.hpp"
#include "veltrax-plugin-api/template_list.hpp"

namespace veltrax::core {

struct LoaderDocument {
  // Non-empty; what an item rendered from it records as its template.
  std::string reference;
  // Non-empty; the entry template's name, looked up like any other.
  std::string entry;
  // Absolute directories, in document order.
  std::vector<std::string> search_path;
  // Registered by name, in document order.
  std::vector<api::NamedSource> templates;
  // A digest text the loaded chain must match byte for byte.
  std::optional<std::string> digest;

  friend bool operator==(const LoaderDocument&, const LoaderDocument&) = default;
};

// A template file and the `--search-path` directories, as typed and in
// command-line order.
struct TemplateFileSelection {
  std::string file;
  std::vector<std::string> search_path;

  friend bool operator==(const TemplateFileSelection&, const TemplateFileSelection&) = default;
};

// None (no template named), a file, or a loader document.
using TemplateSelection = std::variant<std::monostate, TemplateFileSelection, LoaderDocument>;

// The loader argument wins over a file (the command line never gives both).
// `--answers -` beside `--template-loader -` is refused before anything is
// read; a loader document that cannot be read fails with
// `template-loader-unreadable`, one that is refused with
// `template-loader-malformed`, each message led by "--template-loader
// <argument>: ". `-` reads standard input.
std::expected<TemplateSelection, TemplateOutcome> select_template(
    const std::optional<std::string>& file, const std::vector<std::string>& search_path,
    const std::optional<std::string>& template_loader, const std::optional<std::string>& answers);

// The document, or `LoaderMalformed` with the first problem found, checked
// in this order: JSON, an object, `reference`, `entry`, `digest`,
// `search_path`, `templates`. Other members are ignored.
std::expected<LoaderDocument, TemplateError> read_template_loader(std::string_view text);

// The most bytes a template loader document may hold: room for several
// templates of the most a template file may hold, escaped as JSON.
inline constexpr std::size_t kMaxLoaderDocumentBytes = std::size_t{64} << 20;

// A file's bytes as UTF-8 text, or the reason they cannot be had: the
// system's text ("No such file or directory"), "it is not UTF-8 text", or,
// past `max_bytes`, that it holds more than `what` may.
std::expected<std::string, std::string> read_utf8_file(
    const std::string& path, std::size_t max_bytes = static_cast<std::size_t>(-1),
    std::string_view what = {});

// All of standard input as UTF-8 text, or the reason not.
std::expected<std::string, std::string> read_utf8_standard_input(
    std::size_t max_bytes = static_cast<std::size_t>(-1), std::string_view what = {});

}  // namespace veltrax::core
