/*
 * Gives callers one plain function per item type and keeps the shared template, with the item
 * readers it needs, inside this source file. The JSON value is taken by value and moved through
 * each call, so the tree is not copied on the way.
 */
#include "veltrax-plugin-api/page_json.hpp"

#include <nlohmann/json.hpp>

#include "veltrax-plugin-api/checked_read.hpp"
#include "veltrax-plugin-api/comment_json.hpp"
#include "veltrax-plugin-api/work_json.hpp"

namespace veltrax::api {
namespace {

// `message_only` brings the outcome to the declared return type, whose error is a bare string.
template <class T>
std::expected<Page<T>, std::string> read_page(nlohmann::json value) {
  return message_only(read_value<Page<T>>(std::move(value)));
}

}  // namespace

std::expected<Page<Task>, std::string> read_page_of_tasks(nlohmann::json value) {
  return read_page<Task>(std::move(value));
}
std::expected<Page<Project>, std::string> read_page_of_projects(nlohmann::json value) {
  return read_page<Project>(std::move(value));
}
std::expected<Page<Document>, std::string> read_page_of_documents(nlohmann::json value) {
  return read_page<Document>(std::move(value));
}
std::expected<Page<Label>, std::string> read_page_of_labels(nlohmann::json value) {
  return read_page<Label>(std::move(value));
}
std::expected<Page<DependencyEdge>, std::string> read_page_of_edges(nlohmann::json value) {
  return read_page<DependencyEdge>(std::move(value));
}
std::expected<Page<Comment>, std::string> read_page_of_comments(nlohmann::json value) {
  return read_page<Comment>(std::move(value));
}

}  // namespace veltrax::api
