// What every single-item write verb shares: the term scope of its
// `--term-scope` options, the engine built for a write (`--expect` applied
// to the task's source cache), the local inputs it reads before anything is
// built (a comment body, a content file, a metadata value), and the adapter
// that turns an engine error met after the write may have been sent into
// the command's failure, keeping what the write had done for the failure
// document.
#pragma once

#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "veltrax-core/engine/engine.hpp"
#include "veltrax-core/engine/error.hpp"
#include "veltrax/cli/records.hpp"
#include "veltrax/driver/convert.hpp"
#include "veltrax/driver/failure.hpp"
#include "veltrax/driver/run.hpp"

namespace veltrax::driver {

using TermScope = std::optional<std::vector<std::string>>;

// Absent when neither option was given; empty under `--term-scope-empty`;
// otherwise the repositories `--term-scope` named, in the order given.
TermScope term_scope_arg(const cli::TermScopeArgs& args);

// `engine_for_command` carrying the verb's term scope into its write
// policy; then, when `expect` names a version, that version recorded with
// the local cache of the task's source, so that the write is answered as an
// expected write. Refused as the engine refuses it: `no-sources` or
// `unknown-source` for an id naming no configured source, `not-cached` for
// a source that keeps no cache. Nothing is asked of any source.
std::expected<core::Engine, Failure> engine_for_write(const Invocation& inv,
                                                      const QualifiedId& task,
                                                      const std::optional<std::string>& expect,
                                                      TermScope term_scope);

// A comment body: the whole of the file `--body-file` names, else the whole
// of `input` (standard input), as UTF-8 text, unchanged. Only an empty text
// is empty. Kind "comment-body".
std::expected<std::string, Failure> read_comment_body(const std::optional<cli::Path>& body_file,
                                                      std::FILE* input = stdin);

// The whole of the file `--file` names as UTF-8 text, unchanged; an empty
// file is empty content. Kind "content-file".
std::expected<std::string, Failure> read_content_file(const cli::Path& file);

// The whole of the file `task update --body-file` names as UTF-8 text,
// unchanged. Kind "body-file".
std::expected<std::string, Failure> read_body_file_arg(const cli::Path& file);

// Exactly one JSON value, never YAML. Kind "invalid-metadata-value".
std::expected<nlohmann::json, Failure> parse_metadata_value_arg(std::string_view text);

// The result of an engine routine that may fail after its write was sent:
// a failure goes through `command_failure`.
template <class T>
std::expected<T, Failure> recorded_result(const core::Engine& engine,
                                          std::expected<T, core::EngineError> result) {
  if (!result) return std::unexpected(command_failure(engine, result.error()));
  return std::move(*result);
}

}  // namespace veltrax::driver
