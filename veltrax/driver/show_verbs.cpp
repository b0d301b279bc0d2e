// The show verbs: one task, several tasks, one project, one document.
#include <fmt/format.h>

#include "veltrax-core/engine/copy/assets.hpp"
#include "veltrax-core/engine/details.hpp"
#include "veltrax-core/engine/single.hpp"
#include "veltrax/driver/convert.hpp"
#include "veltrax/driver/engine_for.hpp"
#include "veltrax/driver/query_args.hpp"
#include "veltrax/driver/verb_support.hpp"
#include "veltrax/render/detail_json.hpp"
#include "veltrax/render/detail_text.hpp"

namespace veltrax::driver {

namespace render = cli::render;

// The no_comments flag picks the path. With comments, show_task returns the whole detail; without
// them the task is read alone, and this function fills in its assets and cache use itself.
VerbResult task_show(const cli::TaskShowArgs& args, const Invocation& inv) {
  VELTRAX_TRY(id, qualified_id_arg(args.show.id));
  const auto engine = engine_for_command(inv);
  CommandEnd end(engine);
  // A held version lets the task's source cache answer the read.
  if (args.pin) core::pin_task_version(engine, id, *args.pin);
  core::TaskDetail detail;
  if (args.no_comments) {
    VELTRAX_TRY(response, engine_result(core::get_task_read(engine, id)));
    detail.response = std::move(response);
    // With no item there is no task to ask about, so assets and cache use keep their defaults.
    if (!detail.response.items.empty()) {
      const auto& task = detail.response.items.front().item;
      // If no built source goes by this name, the assets are skipped and the task is still shown.
      if (auto source = core::built_source_named(engine, id.source)) {
        auto assets = source->get().source->task_assets(task.id);
        if (assets) {
          detail.assets = core::order_assets_by_reference(std::move(*assets), task.content);
        } else {
          // An asset failure joins the response's errors under the source's name. It does not fail
          // the verb, so the task that was read is still printed.
          detail.response.errors.push_back({id.source, std::move(assets.error())});
        }
      }
      detail.cache = core::cache_use_for_task(engine, id);
    }
  } else {
    VELTRAX_TRY(shown, engine_result(core::show_task(engine, id)));
    detail = std::move(shown);
  }
  VELTRAX_END_COMMAND(end);
  return render::print_show_with_trailers(inv.console, inv.loaded.config.output, detail,
                                          answer_args(args.show), "task", id.to_string());
}

VerbResult task_show_many(const cli::TaskShowManyArgs& args, const Invocation& inv) {
  VELTRAX_TRY(ids, qualified_ids_arg(args.ids));
  VELTRAX_TRY(pins, pins_arg(args.pin));
  const auto engine = engine_for_command(inv);
  CommandEnd end(engine);
  // Pins go in before the read, because a held version can only help a read that comes after it.
  for (const auto& pin : pins) core::pin_task_version(engine, pin.id, pin.version);
  // The last argument asks for the comments, hence the negated flag.
  const auto details = core::show_many_tasks(engine, ids, !args.no_comments);
  VELTRAX_END_COMMAND(end);
  const bool json = inv.loaded.config.output == OutputFormat::Json;
  // The text form also takes the ids as they were asked for, while the JSON form is made from the
  // details alone.
  const std::string text =
      json ? render::render_report_json(details)
           : render::render_task_details_text(ids, details, inv.console.out_style());
  if (auto printed = json ? render::print_rendered_json(inv.console, text, "the tasks")
                          : render::print_rendered(inv.console, text, "the tasks");
      !printed) {
    return std::unexpected(printed.error());
  }
  // Reached only once the tasks are printed; the trailer's result becomes the result of the verb.
  return render::show_many_trailer(inv.console, ids, details);
}

// Here the engine is built before the id is converted, whereas the task verbs convert their ids
// first. A bad id is therefore met with the engine and its CommandEnd already in place.
VerbResult project_show(const cli::ShowArgs& args, const Invocation& inv) {
  const auto engine = engine_for_command(inv);
  CommandEnd end(engine);
  VELTRAX_TRY(id, qualified_id_arg(args.id));
  VELTRAX_TRY(detail, engine_result(core::show_project(engine, id)));
  VELTRAX_END_COMMAND(end);
  return render::print_show_with_trailers(inv.console, inv.loaded.config.output, detail,
                                          answer_args(args), "project", id.to_string());
}

// Takes the same steps in the same order as project_show; the read and the noun given to the
// printer are what differ, so a change to one usually belongs in both.
VerbResult document_show(const cli::ShowArgs& args, const Invocation& inv) {
  const auto engine = engine_for_command(inv);
  CommandEnd end(engine);
  VELTRAX_TRY(id, qualified_id_arg(args.id));
  VELTRAX_TRY(detail, engine_result(core::show_document(engine, id)));
  VELTRAX_END_COMMAND(end);
  return render::print_show_with_trailers(inv.console, inv.loaded.config.output, detail,
                                          answer_args(args), "document", id.to_string());
}

}  // namespace veltrax::driver
