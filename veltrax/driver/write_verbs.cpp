// The single-item write verbs of this build: the four comment verbs, the
// three `metadata set` verbs, `task status set`, `task priority set`, `task
// content set` and `task update`. Each converts its values in a fixed order
// (the first refusal wins), builds the engine for the write, runs the engine
// routine and prints its report; an engine error becomes the command's
// failure through `command_failure`. A write that keeps delivered tasks in
// step then names each one it could not keep in step, and exits 4.
#include <utility>

#include "veltrax-core/engine/comment_verbs.hpp"
#include "veltrax-core/engine/engine.hpp"
#include "veltrax-core/engine/field_writes.hpp"
#include "veltrax-core/engine/metadata.hpp"
#include "veltrax-core/engine/update.hpp"
#include "veltrax-plugin-api/metadata.hpp"
#include "veltrax/driver/convert.hpp"
#include "veltrax/driver/engine_for.hpp"
#include "veltrax/driver/query_args.hpp"
#include "veltrax/driver/update_args.hpp"
#include "veltrax/driver/verb_support.hpp"
#include "veltrax/driver/write_support.hpp"
#include "veltrax/render/write_reports.hpp"

namespace veltrax::driver {
namespace {

namespace render = cli::render;

// Maps a finished print to exit code 0 and passes a failed one on as the verb's failure. Verbs
// that report delivered tasks don't end here, as `write_trailer` chooses their exit code.
VerbResult printed(render::Printed result) {
  if (!result) return std::unexpected(std::move(result).error());
  return 0;
}

// A body the engine can take: `read_comment_body` has refused empty text.
api::CommentBody comment_body(std::string text) {
  // `value()` throws when `create` refused the text, so pass only text that has come through
  // `read_comment_body`.
  return std::move(api::CommentBody::create(std::move(text)).value());
}

VerbResult comment_add(const cli::CommentAddArgs& args, const Invocation& inv) {
  // The body is read first, so that a bad body is reported before a bad id.
  VELTRAX_TRY(body, read_comment_body(args.body_file));
  VELTRAX_TRY(id, qualified_id_arg(args.id));
  // Built only after the body and the id are accepted, so a refusal of either one starts no
  // source.
  VELTRAX_TRY(engine,
              engine_for_write(inv, id, args.expect.expect, term_scope_arg(args.term_scope)));
  // Declared after the engine it refers to, and therefore destroyed before it. Keep the two in
  // this order.
  CommandEnd end(engine);
  const api::NewComment comment{comment_body(std::move(body)), args.author};
  // `recorded_result` and not `engine_result`, because the write may already have been sent when
  // this fails, and the failure then has to carry what was done.
  VELTRAX_TRY(report, recorded_result(engine, core::add_task_comment(engine, id, comment)));
  VELTRAX_END_COMMAND(end);
  return printed(
      render::print_comment_report(inv.console, inv.loaded.config.output, report, "the comment"));
}

VerbResult comment_list(const cli::CommentListArgs& args, const Invocation& inv) {
  VELTRAX_TRY(id, qualified_id_arg(args.id));
  // A read has no expected version and no term scope, so it takes the plain engine and skips
  // `engine_for_write`.
  const auto engine = engine_for_command(inv);
  CommandEnd end(engine);
  // A held version lets the task's source cache answer the read.
  if (args.pin) core::pin_task_version(engine, id, *args.pin);
  // Nothing is written here, so an engine error needs no record of a write and goes through
  // `engine_result`.
  VELTRAX_TRY(list, engine_result(core::list_task_comments(engine, id)));
  VELTRAX_END_COMMAND(end);
  return printed(
      render::print_comment_list(inv.console, inv.loaded.config.output, list, "the comments"));
}

VerbResult comment_edit(const cli::CommentEditArgs& args, const Invocation& inv) {
  // Same order as in `comment_add`: given both an unreadable body and a bad id, the user sees the
  // refusal of the body.
  VELTRAX_TRY(body, read_comment_body(args.body_file));
  VELTRAX_TRY(id, qualified_id_arg(args.id));
  VELTRAX_TRY(engine,
              engine_for_write(inv, id, args.expect.expect, term_scope_arg(args.term_scope)));
  CommandEnd end(engine);
  // The body is moved into the call, so `body` must not be used after this step.
  VELTRAX_TRY(report,
              recorded_result(engine, core::edit_task_comment(engine, id, args.comment_id,
                                                              comment_body(std::move(body)))));
  VELTRAX_END_COMMAND(end);
  return printed(
      render::print_comment_report(inv.console, inv.loaded.config.output, report, "the comment"));
}

VerbResult comment_delete(const cli::CommentDeleteArgs& args, const Invocation& inv) {
  VELTRAX_TRY(id, qualified_id_arg(args.id));
  // Deleting passes on no term scope at all. That is not the same as an empty list, which is what
  // `--term-scope-empty` would give.
  VELTRAX_TRY(engine, engine_for_write(inv, id, args.expect.expect, std::nullopt));
  CommandEnd end(engine);
  VELTRAX_TRY(report,
              recorded_result(engine, core::delete_task_comment(engine, id, args.comment_id)));
  VELTRAX_END_COMMAND(end);
  return printed(render::print_comment_deletion(inv.console, inv.loaded.config.output, report,
                                                "the deletion"));
}

}  // namespace

// Tries three alternatives in turn and takes the fourth for granted. If the variant gains another
// alternative, this still compiles, but `std::get` throws `std::bad_variant_access` for it until a
// branch is added above.
VerbResult run_comment_verb(const cli::CommentVerb& verb, const Invocation& inv) {
  using C = cli::CommentVerb;
  if (const auto* add = std::get_if<C::Add>(&verb.value)) return comment_add(add->args, inv);
  if (const auto* list = std::get_if<C::List>(&verb.value)) return comment_list(list->args, inv);
  if (const auto* edit = std::get_if<C::Edit>(&verb.value)) return comment_edit(edit->args, inv);
  return comment_delete(std::get<C::Delete>(verb.value).args, inv);
}

// Serves every item kind, with `kind` passed through to the engine. The arguments are judged in
// the order id, key, value, `--expect`, so a bad key together with a bad value is reported as
// `invalid-metadata-key`.
VerbResult metadata_set(const cli::MetadataSetArgs& args, api::RenderedItemKind kind,
                        const Invocation& inv) {
  VELTRAX_TRY(id, qualified_id_arg(args.id));
  auto key = api::MetadataKey::create(args.key);
  if (!key) return std::unexpected(render::refusal("invalid-metadata-key", key.error()));
  VELTRAX_TRY(value, parse_metadata_value_arg(args.value));
  // Has to come before `engine_for_write`, which would take the id for a task's and record the
  // version under it. A project or document without `--expect` passes, as does a task with it.
  if (args.expect.expect && kind != api::RenderedItemKind::task) {
    return std::unexpected(render::refusal(
        "expect-one-task",
        "--expect names the version of a task, and a project's or a document's metadata is "
        "written without one\nnext: leave --expect out"));
  }
  VELTRAX_TRY(engine,
              engine_for_write(inv, id, args.expect.expect, term_scope_arg(args.term_scope)));
  CommandEnd end(engine);
  // `*key` holds a value here, since a refused key returned above.
  VELTRAX_TRY(report, recorded_result(engine, core::set_metadata(engine, kind, id, *key, value)));
  VELTRAX_END_COMMAND(end);
  return printed(render::print_metadata_report(inv.console, inv.loaded.config.output, report,
                                               "the metadata key"));
}

VerbResult task_status_set(const cli::StatusSetArgs& args, const Invocation& inv) {
  VELTRAX_TRY(id, qualified_id_arg(args.id));
  VELTRAX_TRY(engine,
              engine_for_write(inv, id, args.expect.expect, term_scope_arg(args.term_scope)));
  CommandEnd end(engine);
  VELTRAX_TRY(report, recorded_result(
                          engine, core::engine_set_status(engine, id, api_status(args.category))));
  VELTRAX_END_COMMAND(end);
  // The report is printed before the trailer, and a failure to print returns at once, so the
  // trailer is then never written.
  if (auto shown =
          render::print_status_report(inv.console, inv.loaded.config.output, report, "the status");
      !shown) {
    return std::unexpected(std::move(shown).error());
  }
  // The exit code comes from the trailer and not from `printed`, because the status may be written
  // while a delivered task could not be kept in step.
  return render::write_trailer(inv.console, report.delivered);
}

VerbResult task_update(const cli::TaskUpdateArgs& args, const Invocation& inv) {
  VELTRAX_TRY(id, qualified_id_arg(args.id));
  // Only converts the arguments, so a value refused here has cost no engine.
  VELTRAX_TRY(update, build_task_update(id, args));
  // An update that names no field equals a default-constructed one. This depends on the equality
  // of `TaskUpdate` taking in every field: one left out of it would make an update of that field
  // alone look empty.
  if (update == api::TaskUpdate{}) {
    // A wrong invocation: no engine, no failure document.
    inv.console.error_line(
        "task update names no field to write\nnext: name at least one of --title, --body-file, "
        "--status, --priority, --metadata, --remove-metadata, --delivers, --no-delivers, "
        "--depends-on or --no-depends-on — `veltrax task update --help` describes each.");
    // This is an exit code held as a successful `VerbResult`, not a `Failure`, so the message
    // above is all that this function reports.
    return 2;
  }
  VELTRAX_TRY(engine,
              engine_for_write(inv, id, args.expect.expect, term_scope_arg(args.term_scope)));
  CommandEnd end(engine);
  VELTRAX_TRY(report, recorded_result(engine, core::engine_update_task(engine, id, update)));
  VELTRAX_END_COMMAND(end);
  if (auto shown =
          render::print_update_report(inv.console, inv.loaded.config.output, report, "the update");
      !shown) {
    return std::unexpected(std::move(shown).error());
  }
  // As in `task_status_set`, the delivered tasks decide the exit code once the report itself is
  // out.
  return render::write_trailer(inv.console, report.delivered);
}

// Follows the steps of `task_status_set` up to the report, then ends through `printed`: there are
// no delivered tasks to name, so a printed report means exit code 0.
VerbResult task_priority_set(const cli::PrioritySetArgs& args, const Invocation& inv) {
  VELTRAX_TRY(id, qualified_id_arg(args.id));
  VELTRAX_TRY(engine,
              engine_for_write(inv, id, args.expect.expect, term_scope_arg(args.term_scope)));
  CommandEnd end(engine);
  VELTRAX_TRY(report, recorded_result(engine, core::engine_set_priority(
                                                  engine, id, api_priority(args.priority))));
  VELTRAX_END_COMMAND(end);
  return printed(
      render::print_priority_report(inv.console, inv.loaded.config.output, report, "the priority"));
}

VerbResult task_content_set(const cli::ContentSetArgs& args, const Invocation& inv) {
  VELTRAX_TRY(id, qualified_id_arg(args.id));
  // Here the id is checked before the file is read, the reverse of `comment_add`. With a bad id
  // and an unreadable file, the user is told about the id.
  VELTRAX_TRY(content, read_content_file(args.file));
  VELTRAX_TRY(engine,
              engine_for_write(inv, id, args.expect.expect, term_scope_arg(args.term_scope)));
  CommandEnd end(engine);
  // `content` may be an empty string, as `read_content_file` lets an empty file through.
  VELTRAX_TRY(report, recorded_result(engine, core::engine_set_content(engine, id, content)));
  VELTRAX_END_COMMAND(end);
  return printed(
      render::print_content_report(inv.console, inv.loaded.config.output, report, "the content"));
}

}  // namespace veltrax::driver
