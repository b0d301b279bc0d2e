/*
 * Converts qualified ids between their text and their two parts, reporting malformed text as an
 * error value.
 */
#include "veltrax-core/global_id.hpp"

#include <fmt/format.h>

#include "platform/quoted.hpp"

namespace veltrax::core {

std::expected<GlobalId, api::SourceError> GlobalId::from_str(std::string_view text) {
  // The first colon splits, so `work:a:b` gives source `work` and native id `a:b`.
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) {
    return std::unexpected(api::SourceError::config(
        fmt::format("{} is not a qualified id; write it as <source>:<id>, for example work:ENG-1",
                    platform::quoted_form(text))));
  }
  // An empty id is reported before the source part, which may be fine.
  if (colon + 1 == text.size()) {
    // A lone `:` is refused here too, while `work:a:` passes: its first colon is at 4 and its size
    // is 7.
    return std::unexpected(api::SourceError::config(fmt::format(
        "{} names a source but no id; write it as <source>:<id>", platform::quoted_form(text))));
  }
  auto name = api::SourceName::create(text.substr(0, colon));
  if (!name) return std::unexpected(std::move(name.error()));
  return GlobalId{name->str(), std::string(text.substr(colon + 1))};
}

std::string GlobalId::to_string() const {
  std::string out;
  // The exact final length, so the appends need no further allocation.
  out.reserve(source.size() + 1 + native.size());
  out.append(source).append(1, ':').append(native);
  return out;
}

void write_json(platform::JsonWriter& w, const GlobalId& id) {
  w.string(id.to_string());
}

}  // namespace veltrax::core
