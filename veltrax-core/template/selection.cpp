/*
 * Turns a command's template arguments into a selection, handing problems back as returned values.
 * Without a loader argument the answer comes straight from the file argument; with one, the
 * document's text is read from a file or standard input under a byte limit, checked as UTF-8 and
 * then parsed member by member. The lower steps return bare reasons, and `select_template` adds
 * the argument, a failure kind and, where reading failed, a hint. Checking stops at the first
 * problem, so a caller gets a whole document or one reason.
 */
#include "veltrax-core/template/selection.hpp"

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/json_text.hpp"
#include "platform/quoted.hpp"
#include "platform/terminal.hpp"
#include "platform/unicode.hpp"
#include "veltrax-core/template/digest.hpp"
#include "veltrax-core/template/loader.hpp"

namespace veltrax::core {

namespace {

// Compared with the whole argument, so a file that is itself named `-` has to be given another
// way, such as `./-`.
constexpr std::string_view kStandardInput = "-";

// Returning the bare `unexpected` lets functions with different value types, a string or a
// `LoaderDocument`, return the same refusal directly.
std::unexpected<TemplateError> loader_refused(std::string reason) {
  return std::unexpected<TemplateError>(template_error::LoaderMalformed{std::move(reason)});
}

// A required member holding a non-empty string.
std::expected<std::string, TemplateError> required_text(const nlohmann::json& document,
                                                        std::string_view name) {
  const auto it = document.find(name);
  // The `is_string` test has to come before `get_ref`, which throws on another type. So `""` is
  // reported as missing or empty, while `3` or `null` passes this line and is refused below as not
  // a string.
  if (it == document.end() || (it->is_string() && it->get_ref<const std::string&>().empty())) {
    return loader_refused(fmt::format("`{}` is missing or empty", name));
  }
  if (!it->is_string()) return loader_refused(fmt::format("`{}` is not a string", name));
  return it->get<std::string>();
}

Failure selection_failure(std::string kind, std::string message) {
  return Failure{.failure_class = FailureClass::refused,
                 .kind = std::move(kind),
                 .source = std::nullopt,
                 .message = std::move(message),
                 .retry_after_seconds = std::nullopt};
}

}  // namespace

namespace {

// Worded to follow a prefix naming the input: with the loader limit it reads "it holds more than
// 67108864 bytes, the most a template loader document may hold".
std::string holds_too_much(std::size_t max_bytes, std::string_view what) {
  return fmt::format("it holds more than {} bytes, the most {} may hold", max_bytes, what);
}

}  // namespace

std::expected<std::string, std::string> read_utf8_file(const std::string& path,
                                                       std::size_t max_bytes,
                                                       std::string_view what) {
  // The result has three outcomes: an error, success without a value, which is reported as the
  // system's "no such file" text, and the bytes. The size error is tested first because its reason
  // is replaced by one that names `what`.
  auto bytes = read_template_bytes(path, max_bytes);
  if (!bytes && bytes.error().too_large) return std::unexpected(holds_too_much(max_bytes, what));
  if (!bytes) return std::unexpected(std::move(bytes.error().reason));
  if (!*bytes) return std::unexpected(std::generic_category().message(ENOENT));
  if (!platform::is_valid_utf8(**bytes))
    return std::unexpected(std::string("it is not UTF-8 text"));
  // The outer dereference opens the `expected`, the inner one the `optional`; the move avoids
  // copying a text that may be large.
  return std::move(**bytes);
}

std::expected<std::string, std::string> read_utf8_standard_input(std::size_t max_bytes,
                                                                 std::string_view what) {
  // The reader takes the over-limit message as an argument, so it is built before anything is
  // read, even when the input turns out to fit.
  auto bytes = platform::read_standard_input(max_bytes, holds_too_much(max_bytes, what));
  if (!bytes) return std::unexpected(std::move(bytes).error());
  if (!platform::is_valid_utf8(*bytes)) return std::unexpected(std::string("it is not UTF-8 text"));
  return std::move(*bytes);
}

std::expected<LoaderDocument, TemplateError> read_template_loader(std::string_view text) {
  auto parsed = platform::parse_json(text);
  if (!parsed) return loader_refused("it is not JSON: " + parsed.error());
  const nlohmann::json& document = *parsed;
  if (!document.is_object()) return loader_refused("its top level is not a JSON object");

  LoaderDocument loader;
  auto reference = required_text(document, "reference");
  if (!reference) return std::unexpected(std::move(reference).error());
  loader.reference = std::move(*reference);
  auto entry = required_text(document, "entry");
  if (!entry) return std::unexpected(std::move(entry).error());
  loader.entry = std::move(*entry);

  // An absent optional member leaves its field at the default, but one present as `null` is
  // refused, since `null` is neither a string nor a list.
  if (const auto it = document.find("digest"); it != document.end()) {
    if (!it->is_string()) return loader_refused("`digest` is not a string");
    auto digest = parse_digest(it->get_ref<const std::string&>());
    if (!digest) return loader_refused(fmt::format("`digest`: {}", digest.error()));
    loader.digest = std::move(*digest);
  }
  if (const auto it = document.find("search_path"); it != document.end()) {
    if (!it->is_array()) return loader_refused("`search_path` is not a list");
    auto directories = api::read_absolute_directory_entries("search_path", *it);
    if (!directories) return loader_refused(std::move(directories).error());
    loader.search_path = std::move(*directories);
  }
  if (const auto it = document.find("templates"); it != document.end()) {
    if (!it->is_array()) return loader_refused("`templates` is not a list");
    auto templates = api::read_named_source_entries("templates", *it);
    if (!templates) return loader_refused(std::move(templates).error());
    // A source is held to the limit of a template file, as if read from one.
    for (std::size_t index = 0; index < templates->size(); ++index) {
      // The size counts the decoded text, so an escaped newline in the JSON is one byte here, not
      // two. A source of exactly the limit passes.
      if ((*templates)[index].source.size() > kMaxTemplateFileBytes) {
        return loader_refused(fmt::format("`templates[{}]` ({}): `source` {}", index,
                                          platform::quoted_form((*templates)[index].name),
                                          template_file_too_large()));
      }
    }
    loader.templates = std::move(*templates);
  }
  return loader;
}

std::expected<TemplateSelection, TemplateOutcome> select_template(
    const std::optional<std::string>& file, const std::vector<std::string>& search_path,
    const std::optional<std::string>& template_loader, const std::optional<std::string>& answers) {
  // Search directories travel only with a file: they are dropped when neither argument is given,
  // and a loader document brings its own list instead.
  if (!template_loader) {
    if (file) return TemplateFileSelection{*file, search_path};
    return std::monostate{};
  }
  const std::string& argument = *template_loader;
  // Has to run before the read below, because standard input can be consumed only once and the
  // second reader would find nothing left.
  if (argument == kStandardInput && answers && *answers == kStandardInput) {
    return std::unexpected(TemplateRefusal{
        "--answers - and --template-loader - both read standard input, which holds one "
        "document\nnext: pass one of them as a file."});
  }
  // Shown in messages; a path that is not UTF-8 keeps every byte it can.
  const std::string shown = platform::lossy_utf8(argument);
  constexpr std::string_view kDocument = "a template loader document";
  // Opens the argument as typed, not `shown`, whose replaced bytes could name a different file.
  auto text = argument == kStandardInput
                  ? read_utf8_standard_input(kMaxLoaderDocumentBytes, kDocument)
                  : read_utf8_file(argument, kMaxLoaderDocumentBytes, kDocument);
  if (!text) {
    return std::unexpected(selection_failure(
        "template-loader-unreadable",
        fmt::format("--template-loader {}: could not read it: {}\nnext: name a readable JSON "
                    "file, or `-` for standard input.",
                    shown, text.error())));
  }
  auto document = read_template_loader(*text);
  if (!document) {
    // The kind is taken from the error itself, so it stays in step with the message built from the
    // same error.
    return std::unexpected(selection_failure(
        std::string(template_kind_word(document.error())),
        fmt::format("--template-loader {}: {}", shown, template_error_message(document.error()))));
  }
  return std::move(*document);
}

}  // namespace veltrax::core
