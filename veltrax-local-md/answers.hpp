// The stored template answers of an item made from a template: a block at
// the end of its body part (before a task's comments section), exactly
//
//   <!-- veltrax:template-answers
//   <the answers as one YAML mapping, keys in ascending order>
//   -->
//
// with "\n" line breaks only: a "\r" before either line break hides the
// block. The content ends before it (layout.hpp's `trim_body`, told that a
// block follows).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "veltrax-plugin-api/error.hpp"

namespace veltrax::local_md {

inline constexpr std::string_view kAnswersMarker = "<!-- veltrax:template-answers";
inline constexpr std::string_view kAnswersClose = "-->";

// A body text cut at its answers block.
struct AnswersSplit {
  // Everything before the marker line, with the line break that ends the
  // line before it.
  std::string_view before;
  // The YAML between the marker line and the closing line, with its final
  // line break; may be empty.
  std::string_view yaml;
};

// The block at the end of `body` (only line feeds may follow it), or none.
// Of several marker lines the last one before the closing line opens it.
std::optional<AnswersSplit> split_template_answers(std::string_view body);

// The answers stored in an item file's text (a JSON object), or none when it
// holds no block; a block with nothing or a null in it holds no answers.
// In a task file only the text before the comments section is searched.
// Refuses (`malformed`) a text without front matter and a block that is not
// a YAML mapping.
std::expected<std::optional<nlohmann::json>, api::SourceError> read_stored_answers(
    bool is_task, const std::filesystem::path& path, std::string_view text);

// The whole block holding `answers` (a JSON object) as YAML, ending with the
// closing line's line break; refuses (`refused`) answers the YAML writer
// cannot write.
std::expected<std::string, api::SourceError> render_template_answers(const nlohmann::json& answers);

}  // namespace veltrax::local_md
