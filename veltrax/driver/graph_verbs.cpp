// The dependency walks and the project graph.
#include <fmt/format.h>

#include "veltrax-core/engine/deps.hpp"
#include "veltrax-core/engine/graph.hpp"
#include "veltrax-core/engine/helpers.hpp"
#include "veltrax-core/engine/single.hpp"
#include "veltrax/driver/convert.hpp"
#include "veltrax/driver/engine_for.hpp"
#include "veltrax/driver/progress_line.hpp"
#include "veltrax/driver/query_args.hpp"
#include "veltrax/driver/verb_support.hpp"
#include "veltrax/render/graph_json.hpp"

namespace veltrax::driver {

namespace render = cli::render;

namespace {

// A first page with no edge cannot tell an item without dependencies from an
// id its source does not hold, nor can a source whose edge read of an id it
// does not hold fails (a service that answers no item, or refuses the id),
// so the item itself is asked for: one it does not hold is refused as `show`
// refuses it. Otherwise the answer stands, and a failure to read the item,
// when the edges came back empty without one, is that source's failure in it.
std::expected<void, core::EngineError> check_item_held(
    const core::Engine& engine, api::ItemKind kind, const core::GlobalId& id,
    core::QueryResponse<core::QualifiedEdge>& response) {
  std::vector<core::SourceFailure> errors;
  bool held = false;
  if (kind == api::ItemKind::task) {
    auto read = core::get_task_read(engine, id);
    if (!read) return std::unexpected(std::move(read).error());
    held = !read->items.empty();
    errors = std::move(read->errors);
  } else {
    auto read = core::get_project_read(engine, id);
    if (!read) return std::unexpected(std::move(read).error());
    held = !read->items.empty();
    errors = std::move(read->errors);
  }
  if (held) return {};
  if (errors.empty()) {
    if (kind == api::ItemKind::task) return std::unexpected(core::no_such_task_error(id));
    return std::unexpected(core::EngineError(core::engine_error::NoSuchProject{id.to_string()}));
  }
  if (response.errors.empty()) {
    for (auto& failure : errors) response.errors.push_back(std::move(failure));
  }
  return {};
}

VerbResult dependencies(api::ItemKind kind, const cli::DependencyArgs& args,
                        const Invocation& inv) {
  VELTRAX_TRY(id, qualified_id_arg(args.id));
  VELTRAX_TRY(page, page_request_arg(args.page, inv.loaded.config.page_size));
  const auto engine = engine_for_command(inv);
  CommandEnd end(engine);
  VELTRAX_TRY(response,
              engine_result(core::dependency_read(
                  engine, {id, kind, api_direction(args.direction), page.limit, page.token})));
  if (response.items.empty() && !page.token) {
    if (auto held = check_item_held(engine, kind, id, response); !held) {
      return std::unexpected(core::failure_from_engine_error(held.error()));
    }
  }
  VELTRAX_END_COMMAND(end);
  return print_list(inv, response, args.page, "dependencies");
}

}  // namespace

VerbResult task_deps(const cli::DependencyArgs& args, const Invocation& inv) {
  return dependencies(api::ItemKind::task, args, inv);
}

VerbResult project_deps(const cli::DependencyArgs& args, const Invocation& inv) {
  return dependencies(api::ItemKind::project, args, inv);
}

VerbResult project_graph(const cli::GraphArgs& args, const Invocation& inv) {
  VELTRAX_TRY(id, qualified_id_arg(args.id));
  auto engine = engine_for_command(inv);
  CommandEnd end(engine);
  const auto progress = show_progress(engine, inv, "project graph", "tasks");
  core::ProjectGraphArgs graph_args{std::move(id), std::nullopt, std::nullopt};
  if (args.direction == cli::GraphDirectionChoice::Td) {
    graph_args.direction = core::GraphDirection::td;
  } else if (args.direction == cli::GraphDirectionChoice::Lr) {
    graph_args.direction = core::GraphDirection::lr;
  }
  if (args.group_by) graph_args.group_by = core::GroupKey{args.group_by->text};
  auto drawn = core::project_graph(engine, graph_args);
  if (progress) progress->finish();
  VELTRAX_TRY(graph, engine_result(std::move(drawn)));
  VELTRAX_END_COMMAND(end);
  // The form follows --format alone, whatever the output setting says.
  const bool json = args.format == cli::GraphFormat::Json;
  const std::string text = json ? render::render_report_json(graph) : core::write_mermaid(graph);
  // Mermaid text keeps its line breaks, and titles have none left in it; on
  // a terminal the printer escapes what else a title could carry.
  if (auto printed = json ? render::print_rendered_json(inv.console, text, "the project graph")
                          : render::print_rendered(inv.console, text, "the project graph");
      !printed) {
    return std::unexpected(printed.error());
  }
  return 0;
}

}  // namespace veltrax::driver
