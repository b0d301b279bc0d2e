// The readers of the six pages a list answer arrives in, one per item type:
// the plug-in client reads `query_tasks` answers with `read_page_of_tasks`,
// dependency answers with `read_page_of_edges`, and so on. Each takes the
// object or the array form and gives the whole page or the first refusal,
// an item's own refusal included; no item of a refused page is given out.
#pragma once

#include <expected>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "veltrax-plugin-api/comment.hpp"
#include "veltrax-plugin-api/query.hpp"
#include "veltrax-plugin-api/work.hpp"

namespace veltrax::api {

std::expected<Page<Task>, std::string> read_page_of_tasks(nlohmann::json value);
std::expected<Page<Project>, std::string> read_page_of_projects(nlohmann::json value);
std::expected<Page<Document>, std::string> read_page_of_documents(nlohmann::json value);
std::expected<Page<Label>, std::string> read_page_of_labels(nlohmann::json value);
std::expected<Page<DependencyEdge>, std::string> read_page_of_edges(nlohmann::json value);
std::expected<Page<Comment>, std::string> read_page_of_comments(nlohmann::json value);

}  // namespace veltrax::api
