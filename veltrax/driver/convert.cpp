/*
 * Converts ids, pins and source names from text, adding to each refusal a "next:" line that tells
 * the user what to do. The list forms call the single forms in order and return at the first
 * failure, dropping what they had gathered. A pin's left half goes through the same id conversion,
 * so a bad id inside a pin is refused as an id, not as a pin.
 */
#include "veltrax/driver/convert.hpp"

#include <fmt/format.h>

#include "platform/quoted.hpp"
#include "veltrax-plugin-api/id.hpp"

namespace veltrax::driver {
std::expected<QualifiedId, Failure> qualified_id_arg(std::string_view text) {
  auto id = core::GlobalId::from_str(text);
  if (!id) {
    return std::unexpected(cli::render::refusal(
        "invalid-id", id.error().message.value_or(std::string()) +
                          "\nnext: qualify the id with the source it belongs to — "
                          "`veltrax sources list` reports the configured names."));
  }
  // Moves the id out of the local result, which is not used again.
  return std::move(*id);
}

std::expected<std::vector<QualifiedId>, Failure> qualified_ids_arg(
    const std::vector<std::string>& texts) {
  std::vector<QualifiedId> ids;
  for (const auto& text : texts) {
    auto id = qualified_id_arg(text);
    if (!id) return std::unexpected(id.error());
    ids.push_back(std::move(*id));
  }
  return ids;
}

// work:12=v3 gives the id work:12 and the version v3. Since the first `=` is the cut, a version
// may contain `=` but the id may not.
std::expected<Pin, Failure> pin_arg(std::string_view text) {
  const auto equals = text.find('=');
  // The second test catches an `=` in last place, that is, an empty version. An empty id, as in
  // =v3, passes here and is left to qualified_id_arg.
  if (equals == std::string_view::npos || equals + 1 == text.size()) {
    return std::unexpected(cli::render::refusal(
        "invalid-pin",
        fmt::format("--pin {} is not `<ID>=<VERSION>`\nnext: give the task's qualified id, `=`, "
                    "and the version a read of it reported.",
                    platform::quoted_form(text))));
  }
  auto id = qualified_id_arg(text.substr(0, equals));
  if (!id) return std::unexpected(id.error());
  return Pin{std::move(*id), std::string(text.substr(equals + 1))};
}

std::expected<std::vector<Pin>, Failure> pins_arg(const std::vector<std::string>& texts) {
  std::vector<Pin> pins;
  for (const auto& text : texts) {
    auto pin = pin_arg(text);
    if (!pin) return std::unexpected(pin.error());
    pins.push_back(std::move(*pin));
  }
  return pins;
}

// Returns a copy of the names, in order and with any repeats kept. An empty list passes, and
// whether a name is configured is not looked at here.
std::expected<std::vector<std::string>, Failure> source_names_arg(
    const std::vector<std::string>& names) {
  for (const auto& name : names) {
    if (auto checked = api::SourceName::create(name); !checked) {
      return std::unexpected(cli::render::refusal(
          "invalid-source-name",
          fmt::format("--source {}: {}\nnext: name a configured source — `veltrax sources list` "
                      "reports them.",
                      name, checked.error().message.value_or(std::string()))));
    }
  }
  return names;
}

}  // namespace veltrax::driver
