/*
 * Turns the command line's texts into an api::TaskUpdate in a single pass that stops at the first
 * failure. build_task_update fills a local update and takes each list from a helper that answers
 * with the whole converted list or one Failure, so a refusal never hands the caller a half-filled
 * update. The metadata texts go one by one through parse_metadata_argument, and accepted ids
 * become references or edges through the two small helpers at the top. The order of the steps
 * decides which of several refusals is reported, so moving a step changes what the user sees.
 */
#include "veltrax/driver/update_args.hpp"

#include <fmt/format.h>

#include "platform/json_text.hpp"
#include "veltrax-plugin-api/id.hpp"
#include "veltrax/driver/query_args.hpp"
#include "veltrax/driver/write_support.hpp"

namespace veltrax::driver {
namespace {

Failure metadata_key_refusal(std::string message) {
  return cli::render::refusal("invalid-metadata-key", std::move(message));
}

// A converted id always reads as a reference: a usable source name, a
// colon, and a native id that is not empty.
api::TaskRef task_ref_of(const QualifiedId& id) {
  // value() throws when the text does not parse, so pass only ids that a conversion has already
  // accepted.
  return api::parse_task_ref(id.to_string()).value();
}

// The edge of kind `blocks` from the task to `target`, named at the task
// level by its qualified text (its native id alone where that text does not
// read as an endpoint).
api::DependencyEdge dependency_on(const QualifiedId& task, const QualifiedId& target) {
  // For the task work:T-1 and the target work:T-3, the edge runs from the local T-1 to the
  // qualified work:T-3.
  auto to = api::parse_dependency_endpoint(target.to_string(), api::ItemKind::task);
  return api::DependencyEdge{
      api::DependencyEndpoint::local(task.native, api::ItemKind::task),
      to ? std::move(*to) : api::DependencyEndpoint::local(target.native, api::ItemKind::task),
      api::DependencyKind::blocks};
}

}  // namespace

std::expected<MetadataEntry, Failure> parse_metadata_argument(std::string_view text) {
  const auto equals = text.find('=');
  if (equals == std::string_view::npos) {
    return std::unexpected(metadata_key_refusal(
        fmt::format("--metadata {}: that is not KEY=JSON\nnext: write it as --metadata "
                    "myapp.key='\"value\"'.",
                    text)));
  }
  auto key = api::MetadataKey::create(text.substr(0, equals));
  if (!key) {
    return std::unexpected(
        metadata_key_refusal(fmt::format("--metadata {}: {}", text, key.error())));
  }
  // When "=" is the last character, equals + 1 is the text's length, which substr accepts; the
  // JSON reader then gets an empty text and decides.
  auto value = platform::parse_json(text.substr(equals + 1));
  if (!value) {
    return std::unexpected(cli::render::refusal(
        "invalid-metadata-value",
        fmt::format("--metadata {}: the value is not JSON: {}\nnext: pass exactly one JSON value — "
                    "quote a string as '\"text\"'.",
                    text, value.error())));
  }
  return MetadataEntry{std::move(*key), std::move(*value)};
}

std::expected<std::vector<MetadataEntry>, Failure> metadata_entries_arg(
    const std::vector<std::string>& texts) {
  // Repeated keys are kept here in the order given; it is the caller that settles which one wins.
  std::vector<MetadataEntry> entries;
  for (const auto& text : texts) {
    auto entry = parse_metadata_argument(text);
    if (!entry) return std::unexpected(std::move(entry).error());
    entries.push_back(std::move(*entry));
  }
  return entries;
}

std::expected<std::vector<api::MetadataKey>, Failure> remove_metadata_keys_arg(
    const std::vector<std::string>& texts) {
  std::vector<api::MetadataKey> keys;
  for (const auto& text : texts) {
    auto key = api::MetadataKey::create(text);
    if (!key) {
      return std::unexpected(
          metadata_key_refusal(fmt::format("--remove-metadata {}: {}", text, key.error())));
    }
    keys.push_back(std::move(*key));
  }
  return keys;
}

std::expected<api::TaskUpdate, Failure> build_task_update(const QualifiedId& task,
                                                          const cli::TaskUpdateArgs& args) {
  api::TaskUpdate update;
  if (args.status) {
    const api::StatusCategory category = api_status(*args.status);
    // InProgress alone gives the name "in-progress"; with the status name "Doing" the category
    // stays and the name becomes "Doing".
    update.status = api::Status{category, args.status_name.value_or(std::string(word(category)))};
  }

  auto set = metadata_entries_arg(args.metadata);
  if (!set) return std::unexpected(std::move(set).error());
  // A key named twice takes its last value.
  for (auto& [key, value] : *set) update.metadata_set.insert_or_assign(key, std::move(value));
  auto removed = remove_metadata_keys_arg(args.remove_metadata);
  if (!removed) return std::unexpected(std::move(removed).error());
  update.metadata_remove.insert(removed->begin(), removed->end());

  auto delivers = qualified_ids_arg(args.delivers);
  if (!delivers) return std::unexpected(std::move(delivers).error());
  // Both id lists are converted before either is written to the update, and a bad delivers id is
  // reported ahead of a bad depends_on id.
  auto depends_on = qualified_ids_arg(args.depends_on);
  if (!depends_on) return std::unexpected(std::move(depends_on).error());
  // An update without this field differs from one with an empty list: emplace sets the field even
  // when the loop adds nothing, which is how no_delivers asks for an empty list.
  if (!delivers->empty() || args.no_delivers) {
    update.delivers.emplace();
    for (const auto& id : *delivers) update.delivers->push_back(task_ref_of(id));
  }
  if (!depends_on->empty() || args.no_depends_on) {
    update.depends_on.emplace();
    for (const auto& id : *depends_on) update.depends_on->push_back(dependency_on(task, id));
  }

  update.title = args.title;
  // The file is opened after the metadata and ids have been accepted, so a bad id is reported
  // without reading it.
  if (args.body_file) {
    auto content = read_body_file_arg(*args.body_file);
    if (!content) return std::unexpected(std::move(content).error());
    update.content = std::move(*content);
  }
  if (args.priority) update.priority = api_priority(*args.priority);
  return update;
}

}  // namespace veltrax::driver
