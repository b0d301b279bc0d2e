#include "veltrax-core/engine/copy/members.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "platform/json_write.hpp"

namespace veltrax::core {

std::expected<std::vector<GlobalId>, std::string> parse_members(const GlobalId& home,
                                                                const api::Metadata& metadata) {
  const auto found = metadata.find(kMembersKey);
  if (found == metadata.end()) return std::vector<GlobalId>{};
  const nlohmann::json& value = found->second;
  const auto refuse = [&](const std::string& reason) {
    return std::unexpected(fmt::format(
        "{} records {} as {}, which {}; a home's member list is a list of qualified project ids, "
        "at most one per source and none in the home's own",
        home.to_string(), kMembersKey, platform::to_compact(value), reason));
  };
  if (!value.is_array()) return refuse("is not a list");
  std::vector<GlobalId> members;
  for (const auto& element : value) {
    std::optional<GlobalId> member;
    if (element.is_string()) {
      if (auto read = GlobalId::from_str(element.get<std::string>())) member = std::move(*read);
    }
    if (!member) {
      return refuse(
          fmt::format("holds {}, which is not a qualified id", platform::to_compact(element)));
    }
    const bool second =
        member->source == home.source || std::ranges::any_of(members, [&](const GlobalId& kept) {
          return kept.source == member->source;
        });
    if (second) {
      return refuse(
          fmt::format("names {}, a second project in {}", member->to_string(), member->source));
    }
    members.push_back(std::move(*member));
  }
  return members;
}

}  // namespace veltrax::core
