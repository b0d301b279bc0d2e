#include "veltrax-github-projects/board_item.hpp"

#include <nlohmann/json.hpp>

#include "platform/ascii.hpp"

namespace veltrax::github {

const nlohmann::json* json_at(const nlohmann::json& value, std::string_view pointer) {
  const nlohmann::json::json_pointer at{std::string(pointer)};
  return value.contains(at) ? &value.at(at) : nullptr;
}

std::optional<std::uint64_t> unsigned_integer(const nlohmann::json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

const nlohmann::json* find_board_membership(const nlohmann::json& memberships,
                                            std::string_view owner, std::uint32_t project_number) {
  if (!memberships.is_array()) return nullptr;
  for (const nlohmann::json& membership : memberships) {
    if (unsigned_integer(json_at(membership, "/project/number")) != project_number) continue;
    const nlohmann::json* login = json_at(membership, "/project/owner/login");
    if (login != nullptr && login->is_string() &&
        platform::equals_ignoring_ascii_case(login->get_ref<const std::string&>(), owner)) {
      return &membership;
    }
  }
  return nullptr;
}

std::expected<api::Repository, std::string> repository_name_with_owner(
    std::string_view name_with_owner) {
  return api::parse_repository_origin("github.com/" + std::string(name_with_owner));
}

}  // namespace veltrax::github
