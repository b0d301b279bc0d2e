/*
 * Turns the body arguments of a create into either plain text or a rendered template, and then
 * into the content, metadata and answers to write. resolve_item_body picks the path: with no
 * template selected it reads the body file or the input stream, otherwise it loads, answers and
 * renders the template, and build_rendered_body adds the provenance. provenance_metadata_entry
 * takes the resulting ItemBody as its input. Each step runs only if the one before it succeeded.
 */
#include "veltrax-core/template/item.hpp"

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "platform/whole_file.hpp"
#include "veltrax-core/template/commands.hpp"

namespace veltrax::core {
namespace {

Failure body_file_failure(std::string message) {
  return Failure{.failure_class = FailureClass::refused,
                 .kind = "body-file",
                 .source = std::nullopt,
                 .message = std::move(message),
                 .retry_after_seconds = std::nullopt};
}

// Reads from exactly one place: when a body file is named, `input` is not touched. `described`
// remembers which place it was, so the UTF-8 refusal can name it.
std::expected<ItemBody, TemplateOutcome> plain_body(const ItemBodyArgs& args, std::FILE* input) {
  std::string described;
  std::expected<std::string, std::string> bytes;
  if (args.body_file) {
    described = "--body-file " + *args.body_file;
    bytes = platform::read_whole_file(*args.body_file);
    if (!bytes) {
      return std::unexpected(body_file_failure(
          fmt::format("--body-file {}: could not read it: {}\nnext: name a readable file, or leave "
                      "--body-file out and pass the body on standard input.",
                      *args.body_file, bytes.error())));
    }
  } else {
    described = "standard input";
    bytes = platform::read_whole_stream_noted(input, "the body");
    if (!bytes) {
      return std::unexpected(body_file_failure(
          fmt::format("could not read the body from standard input: {}\nnext: pass the body with "
                      "--body-file PATH, or render it with --template FILE.",
                      bytes.error())));
    }
  }
  if (auto fault = utf8_fault(*bytes)) {
    return std::unexpected(body_file_failure(
        fmt::format("the body on {} is not UTF-8 text: {}\nnext: save the body as UTF-8 and pass "
                    "it again.",
                    described, *fault)));
  }
  // The text moves on without trimming or newline changes, and an empty text gets this far like
  // any other.
  return PlainBody{std::move(*bytes)};
}

}  // namespace

std::optional<std::string> utf8_fault(std::string_view bytes) {
  // The `platform::` qualifier is needed: without it this function would call itself.
  return platform::utf8_fault(bytes);
}

std::expected<RenderedBody, TemplateError> build_rendered_body(const TemplateSelection& selection,
                                                               RenderedTemplate rendered) {
  // Stays empty when the selection holds neither a file nor a loader document.
  std::string reference;
  if (const auto* file = std::get_if<TemplateFileSelection>(&selection)) {
    reference = template_reference(file->file);
  } else if (const auto* loader = std::get_if<LoaderDocument>(&selection)) {
    reference = loader->reference;
  }
  // Must come before `rendered` is moved into the result, since the body, digest and answers are
  // read from it here.
  auto provenance = provenance_of_rendering(std::move(reference), rendered.body, rendered.digest,
                                            rendered.answers);
  if (!provenance) return std::unexpected(std::move(provenance).error());
  return RenderedBody{std::move(rendered), std::move(*provenance)};
}

ItemContent provenance_metadata_entry(const ItemBody& body, const api::Metadata& given) {
  ItemContent out{.content = {}, .metadata = given, .answers = std::nullopt};
  if (const auto* plain = std::get_if<PlainBody>(&body)) {
    out.content = plain->text;
    return out;
  }
  const auto& rendered = std::get<RenderedBody>(body);
  out.content = rendered.rendered.body;
  // Replaces an entry of the same key in the given metadata, so a rendered item always carries the
  // provenance of this rendering. The other given entries are kept.
  out.metadata.insert_or_assign(std::string(kTemplateMetadataKey),
                                provenance_json(rendered.provenance));
  // Filled even when the template took no answers: an empty map means rendered without answers, an
  // empty optional means a plain body.
  out.answers = rendered.rendered.answers;
  return out;
}

// The selection, the given answers and the prompts already fail with a TemplateOutcome, which
// passes through as it is. Loading, rendering and provenance fail with a TemplateError and are
// converted first.
std::expected<ItemBody, TemplateOutcome> resolve_item_body(const ItemBodyArgs& args,
                                                           bool interactive,
                                                           platform::Terminal& terminal,
                                                           std::FILE* input) {
  auto selection =
      select_template(args.template_file, args.search_path, args.template_loader, args.answers);
  if (!selection) return std::unexpected(std::move(selection).error());
  if (std::holds_alternative<std::monostate>(*selection)) return plain_body(args, input);

  auto chain = load_selected_template(*selection);
  if (!chain) return std::unexpected(outcome_from_template_error(chain.error()));
  auto given = collect_given_answers(args.answers, args.vars);
  if (!given) return std::unexpected(std::move(given).error());
  // Prompting comes after the template has loaded and the given answers have been collected, so
  // nobody is asked questions for a run that would fail on either.
  auto answers = prompt_for_answers(interactive, terminal, *chain, *given, {});
  if (!answers) return std::unexpected(std::move(answers).error());
  auto rendered = render_chain(*chain, *answers);
  if (!rendered) return std::unexpected(outcome_from_template_error(rendered.error()));
  // `selection` is needed a second time here for the provenance reference, so it has to stay
  // intact after loading.
  auto body = build_rendered_body(*selection, std::move(*rendered));
  if (!body) return std::unexpected(outcome_from_template_error(body.error()));
  return std::move(*body);
}

}  // namespace veltrax::core
