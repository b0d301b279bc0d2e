/*
 * Turns the options and local inputs of a write command into values the engine can take, or into a
 * refusal with a kind and a next step. The readers share one path: take in the whole file, check
 * that it is UTF-8, then move the text out. They and the metadata parser touch no engine, so a
 * verb can refuse bad input before it calls `engine_for_write`. An engine returned from there is
 * the caller's to end; one whose expected version was refused is ended here.
 */
#include "veltrax/driver/write_support.hpp"

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "platform/json_text.hpp"
#include "platform/quoted.hpp"
#include "platform/whole_file.hpp"
#include "veltrax-core/engine/field_writes.hpp"
#include "veltrax/driver/engine_for.hpp"

namespace veltrax::driver {
namespace {

std::expected<std::string, std::string> read_whole_file(const cli::Path& path) {
  return platform::read_whole_file(path.string());
}

Failure comment_body_refusal(std::string message) {
  return cli::render::refusal("comment-body", std::move(message));
}

Failure content_file_refusal(std::string message) {
  return cli::render::refusal("content-file", std::move(message));
}

}  // namespace

TermScope term_scope_arg(const cli::TermScopeArgs& args) {
  // The flag is tested first because an empty list by itself means that no option was given. With
  // the flag set and no names the result is a present, empty list; the same empty list without the
  // flag gives nullopt.
  if (args.term_scope_empty) return std::vector<std::string>{};
  if (args.term_scope.empty()) return std::nullopt;
  return args.term_scope;
}

std::expected<core::Engine, Failure> engine_for_write(const Invocation& inv,
                                                      const QualifiedId& task,
                                                      const std::optional<std::string>& expect,
                                                      TermScope term_scope) {
  // The engine has to exist before `expect` is looked at, because the expected version is recorded
  // with it.
  core::Engine engine = core::with_term_scope(engine_for_command(inv), std::move(term_scope));
  if (!expect) return engine;
  // Nothing has been sent yet, so no expected write is kept with the failure.
  if (auto expected = core::expect_task_version(engine, task, *expect); !expected) {
    // The sources were started all the same, and are told the command ended.
    (void)CommandEnd(engine).finish();
    // The caller never receives this engine, so it could not end it. What `finish()` returned is
    // dropped, which leaves the refused version as the one failure reported.
    return std::unexpected(core::failure_from_engine_error(expected.error()));
  }
  return engine;
}

std::expected<std::string, Failure> read_comment_body(const std::optional<cli::Path>& body_file,
                                                      std::FILE* input) {
  // Names where the text came from, so that the checks below can word their messages once for both
  // inputs.
  std::string origin;
  std::expected<std::string, std::string> bytes;
  if (body_file) {
    origin = fmt::format("--body-file {}", body_file->string());
    bytes = read_whole_file(*body_file);
    if (!bytes) {
      return std::unexpected(comment_body_refusal(
          fmt::format("--body-file {}: could not read it: {}\nnext: name a readable file, or leave "
                      "--body-file out and pass the body on standard input.",
                      body_file->string(), bytes.error())));
    }
  } else {
    origin = "standard input";
    // Reached only without `--body-file`; when a file is named, `input` is never read, even if
    // that file cannot be.
    bytes = platform::read_whole_stream_noted(input, "the comment body");
    if (!bytes) {
      return std::unexpected(comment_body_refusal(
          fmt::format("could not read the comment body from standard input: {}\nnext: pass the "
                      "body with --body-file PATH instead.",
                      bytes.error())));
    }
  }
  // Both branches returned on a failed read, so `bytes` holds a value from here on. A result from
  // `utf8_fault` describes the fault; none means that the text passed.
  if (auto fault = platform::utf8_fault(*bytes)) {
    return std::unexpected(comment_body_refusal(
        fmt::format("the comment body on {} is not UTF-8 text: {}\nnext: save the body as UTF-8 "
                    "and pass it again.",
                    origin, *fault)));
  }
  // Only zero bytes count as empty: a body of a single line feed has length 1 and goes through.
  // `comment_body` in the comment verbs relies on this check.
  if (bytes->empty()) {
    return std::unexpected(comment_body_refusal(
        fmt::format("the comment body on {0} is empty, and a comment has to say something\nnext: "
                    "write the comment's text to {0} and run the command again.",
                    origin)));
  }
  return std::move(*bytes);
}

// Takes the same steps as `read_comment_body` but has no check for emptiness, so a file of 0 bytes
// comes back as an empty string and not as a refusal.
std::expected<std::string, Failure> read_content_file(const cli::Path& file) {
  auto bytes = read_whole_file(file);
  if (!bytes) {
    return std::unexpected(content_file_refusal(
        fmt::format("--file {}: could not read it: {}\nnext: name a readable file holding the "
                    "task's new content.",
                    file.string(), bytes.error())));
  }
  if (auto fault = platform::utf8_fault(*bytes)) {
    return std::unexpected(content_file_refusal(
        fmt::format("the content in --file {} is not UTF-8 text: {}\nnext: save the content as "
                    "UTF-8 and pass it again.",
                    file.string(), *fault)));
  }
  return std::move(*bytes);
}

// Differs from `read_content_file` only in the refusal kind and the option its messages name, so a
// change to the checks in one belongs in the other too.
std::expected<std::string, Failure> read_body_file_arg(const cli::Path& file) {
  auto bytes = read_whole_file(file);
  if (!bytes) {
    return std::unexpected(cli::render::refusal(
        "body-file", fmt::format("--body-file {}: could not read it: {}\nnext: name a readable "
                                 "file holding the task's new content.",
                                 file.string(), bytes.error())));
  }
  if (auto fault = platform::utf8_fault(*bytes)) {
    return std::unexpected(cli::render::refusal(
        "body-file", fmt::format("the content in --body-file {} is not UTF-8 text: {}\nnext: save "
                                 "the content as UTF-8 and pass it again.",
                                 file.string(), *fault)));
  }
  return std::move(*bytes);
}

std::expected<nlohmann::json, Failure> parse_metadata_value_arg(std::string_view text) {
  auto value = platform::parse_json(text);
  if (!value) {
    // The text is shown through `quoted_form`, and the parser's own message follows it. A bare
    // word such as abc is refused here, while "abc" with its double quotes is a JSON string.
    return std::unexpected(cli::render::refusal(
        "invalid-metadata-value",
        fmt::format("the value {} is not JSON: {}\nnext: pass exactly one JSON value — quote a "
                    "string as '\"text\"', and write true, false, null, a number, an array or an "
                    "object as JSON spells them.",
                    platform::quoted_form(text), value.error())));
  }
  return std::move(*value);
}

}  // namespace veltrax::driver
