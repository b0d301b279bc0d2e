// The body of a new item: text given as it is (from `--body-file` or
// standard input), or a template rendered with its answers together with the
// provenance the item records under `veltrax.template`. And how a body turns
// into what a create writes: the content, the metadata and the answers a
// source that keeps them stores beside the item.
//
// Everything here runs before any source is built, so a refusal here leaves
// every source untouched.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdio>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "veltrax-core/template/answers.hpp"
#include "veltrax-core/template/chain.hpp"
#include "veltrax-core/template/outcome.hpp"
#include "veltrax-core/template/provenance.hpp"
#include "veltrax-core/template/selection.hpp"
#include "veltrax-plugin-api/work.hpp"

namespace veltrax::platform {
class Terminal;
}

namespace veltrax::core {

// A rendered template with the record of where it came from.
struct RenderedBody {
  RenderedTemplate rendered;
  TemplateProvenance provenance;
};

// Text given as it is, byte for byte; an empty text is a body too.
struct PlainBody {
  std::string text;
};

using ItemBody = std::variant<PlainBody, RenderedBody>;

// The record of the selection's template (the absolute path of a file, or a
// loader document's `reference`) for the rendering. Fails only for a chain
// digest that is not a digest text.
std::expected<RenderedBody, TemplateError> build_rendered_body(const TemplateSelection& selection,
                                                               RenderedTemplate rendered);

// What a create writes for a body.
struct ItemContent {
  std::string content;
  // The given entries, plus `veltrax.template` for a rendered body.
  api::Metadata metadata;
  // The answers to store beside the item: none for a plain body.
  std::optional<std::map<std::string, nlohmann::json>> answers;
};

ItemContent provenance_metadata_entry(const ItemBody& body, const api::Metadata& given);

// The body arguments of a create, as typed.
struct ItemBodyArgs {
  std::optional<std::string> template_file;
  std::vector<std::string> search_path;
  std::optional<std::string> template_loader;
  std::optional<std::string> answers;
  std::vector<VarPair> vars;
  std::optional<std::string> body_file;
};

// A selected template is loaded, answered (the given answers, then prompts
// when the run is interactive) and rendered, even beside `--body-file`;
// otherwise the body file, else all of `input`, must be UTF-8 text. Answer
// errors are refusals; a body that cannot be read, or is not UTF-8, fails
// as `body-file`.
std::expected<ItemBody, TemplateOutcome> resolve_item_body(const ItemBodyArgs& args,
                                                           bool interactive,
                                                           platform::Terminal& terminal,
                                                           std::FILE* input = stdin);

// Where the first sequence that is not UTF-8 lies ("invalid UTF-8 sequence
// of 1 byte at byte offset 3"); none for UTF-8 text.
std::optional<std::string> utf8_fault(std::string_view bytes);

}  // namespace veltrax::core
