/*
 * Finds, reads and renders the answers block at the end of an item's body. Reading narrows the
 * text from the file to its body, then to the part before a task's comments, cuts out the block
 * and parses it; rendering builds the same shape.
 */
#include "veltrax-local-md/answers.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "platform/yaml.hpp"
#include "veltrax-local-md/comments.hpp"
#include "veltrax-local-md/front_matter.hpp"
#include "veltrax-local-md/layout.hpp"

namespace veltrax::local_md {

std::optional<AnswersSplit> split_template_answers(std::string_view body) {
  std::string_view text = body;
  while (text.ends_with('\n')) text.remove_suffix(1);
  if (text.size() < 4 || !text.ends_with("\n-->")) return std::nullopt;
  const std::size_t close = text.size() - kAnswersClose.size();
  const std::string_view head = text.substr(0, close);

  const std::string marker_line = fmt::format("\n{}\n", kAnswersMarker);
  std::size_t start = 0;
  // The line breaks around the marker keep it from matching inside a longer line. In
  // "T\n<marker>\na: 1\n-->" the match is at 1, so `start` is 2, `before` is "T\n" and `yaml` is
  // "a: 1\n".
  if (const auto found = head.rfind(marker_line); found != std::string_view::npos) {
    start = found + 1;
  } else if (!head.starts_with(std::string_view(marker_line).substr(1))) {
    return std::nullopt;
  }
  // Offsets found in `text` hold in `body` too, since only the end was trimmed.
  const std::size_t yaml_start = start + kAnswersMarker.size() + 1;
  return AnswersSplit{body.substr(0, start), body.substr(yaml_start, close - yaml_start)};
}

std::expected<std::optional<nlohmann::json>, api::SourceError> read_stored_answers(
    bool is_task, const std::filesystem::path& path, std::string_view text) {
  auto parts = split_item_file(path, text);
  if (!parts) return std::unexpected(std::move(parts.error()));
  std::string_view searched = parts->body;
  // Cut first: with comments after it, the block would not end the text and would go unfound.
  if (is_task) {
    if (auto start = comments_section_start(searched)) searched = searched.substr(0, *start);
  }
  const auto block = split_template_answers(searched);
  if (!block) return std::nullopt;
  auto mapping = read_answers_mapping(block->yaml);
  if (!mapping) {
    return std::unexpected(api::SourceError::malformed(fmt::format(
        "{}: the stored template answers are not a YAML mapping: {}; next: correct the block "
        "between `{}` and `{}`, or remove it",
        path.string(), mapping.error(), kAnswersMarker, kAnswersClose)));
  }
  nlohmann::json answers = nlohmann::json::object();
  // An unset mapping leaves an empty object, distinct from the `std::nullopt` of no block.
  if (*mapping) {
    for (auto& [name, value] : **mapping) answers[name] = std::move(value);
  }
  return std::optional(std::move(answers));
}

std::expected<std::string, api::SourceError> render_template_answers(
    const nlohmann::json& answers) {
  auto yaml = platform::emit_yaml(platform::yaml_from_json(answers));
  if (!yaml) {
    return std::unexpected(api::SourceError::refused(
        fmt::format("cannot represent these template answers as YAML: {}; next: give answers JSON "
                    "and YAML both carry",
                    yaml.error())));
  }
  // The closing line needs a line break before it, which must come from the emitted YAML.
  return fmt::format("{}\n{}{}\n", kAnswersMarker, *yaml, kAnswersClose);
}

}  // namespace veltrax::local_md
