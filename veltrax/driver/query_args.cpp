/*
 * Translates parsed command-line values into the engine's and plugin API's types. The enum
 * mappings serve the filter builders and the verbs directly, and the builders copy the flag values
 * without judging them. A project text is interpreted against the configured sources, and a page
 * token is test-decoded so that a damaged one stops the command early.
 */
#include "veltrax/driver/query_args.hpp"

#include <fmt/format.h>

#include "platform/quoted.hpp"
#include "veltrax-core/engine/token.hpp"

namespace veltrax::driver {

api::StatusCategory api_status(cli::StatusCategory category) {
  switch (category) {
    case cli::StatusCategory::Draft:
      return api::StatusCategory::draft;
    case cli::StatusCategory::Backlog:
      return api::StatusCategory::backlog;
    case cli::StatusCategory::Todo:
      return api::StatusCategory::todo;
    case cli::StatusCategory::Queued:
      return api::StatusCategory::queued;
    case cli::StatusCategory::InProgress:
      return api::StatusCategory::in_progress;
    case cli::StatusCategory::Done:
      return api::StatusCategory::done;
    case cli::StatusCategory::Cancelled:
      return api::StatusCategory::cancelled;
    case cli::StatusCategory::Unknown:
      return api::StatusCategory::unknown;
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers can
  // warn when a new category has no case.
  return api::StatusCategory::unknown;
}

api::Priority api_priority(cli::Priority priority) {
  switch (priority) {
    case cli::Priority::None:
      return api::Priority::none;
    case cli::Priority::Urgent:
      return api::Priority::urgent;
    case cli::Priority::High:
      return api::Priority::high;
    case cli::Priority::Medium:
      return api::Priority::medium;
    case cli::Priority::Low:
      return api::Priority::low;
  }
  return api::Priority::none;
}

api::TextFields api_fields(cli::TextFieldsChoice fields) {
  switch (fields) {
    case cli::TextFieldsChoice::Title:
      return api::TextFields::title;
    case cli::TextFieldsChoice::Content:
      return api::TextFields::content;
    case cli::TextFieldsChoice::Both:
      return api::TextFields::title_or_content;
  }
  // The widest search is the fallback for a value outside the enumerators.
  return api::TextFields::title_or_content;
}

api::Direction api_direction(cli::Direction direction) {
  // Everything except DependedOnBy reads as depends_on.
  return direction == cli::Direction::DependedOnBy ? api::Direction::depended_on_by
                                                   : api::Direction::depends_on;
}

core::GlobalId core_id(const cli::GlobalId& id) {
  return id;
}

namespace {

std::optional<api::TextQuery> text_query(const std::optional<std::string>& search,
                                         cli::TextFieldsChoice fields) {
  // Without a search text the choice of fields has no effect, since no text query is made at all.
  if (!search) return std::nullopt;
  return api::TextQuery{*search, api_fields(fields)};
}

}  // namespace

core::Filters filters_arg(const cli::FilterArgs& args) {
  core::Filters filters;
  filters.text = text_query(args.search, args.fields);
  // The first of the three label lists is left empty; no flag fills it here.
  filters.labels = {{}, args.label, args.not_label};
  for (const auto status : args.status) filters.statuses.push_back(api_status(status));
  return filters;
}

core::DocumentFilters document_filters_arg(const cli::DocumentFilterArgs& args) {
  core::DocumentFilters filters;
  filters.text = text_query(args.search, args.fields);
  filters.labels = {{}, args.label, args.not_label};
  return filters;
}

core::ProjectNarrowing project_filter_arg(const core::Engine& engine,
                                          const std::optional<std::string>& project,
                                          bool no_project) {
  // Tested first, so --no-project wins if a project text is given as well.
  if (no_project) return {core::ProjectNarrowing::Orphans{}};
  if (!project) return {core::ProjectNarrowing::Any{}};
  // Parsing is not enough, because a native id may itself hold a colon. With only "work"
  // configured, "work:12" becomes that one project, while "team:12" falls through and is kept
  // whole as a native id.
  if (auto id = core::GlobalId::from_str(*project); id && core::is_configured(engine, id->source)) {
    return {core::ProjectNarrowing::Qualified{std::move(*id)}};
  }
  return {core::ProjectNarrowing::Native{*project}};
}

std::expected<PageRequest, Failure> page_request_arg(const cli::PageArgs& args,
                                                     std::uint32_t page_size) {
  // With a configured size of 50, no --limit gives 50 and --limit 10 gives 10. The limit's range
  // is not checked here.
  PageRequest request{args.limit.value_or(page_size), args.page};
  if (args.page) {
    // Decoded only to learn whether it reads. The decoded value is dropped, and the request
    // carries the text as typed.
    if (auto decoded = core::decode_page_token(*args.page); !decoded) {
      return std::unexpected(cli::render::refusal(
          "page-token",
          // What does not read is the user's own text, not a source's data.
          fmt::format("--page {}: {}; no source was asked\nnext: pass a token exactly as a "
                      "previous page reported it, or drop --page to start the walk again.",
                      platform::quoted_form(*args.page),
                      decoded.error().message.value_or(std::string()))));
    }
  }
  return request;
}

}  // namespace veltrax::driver
