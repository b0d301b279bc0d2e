/*
 * Routes a parsed command line to the function that carries it out. dispatch_command visits the
 * outer verb and either calls a handler directly or passes the nested verb to its group's
 * dispatcher, which visits again to pick the handler. The exit code or failure travels back
 * through the visits unchanged. Tasks, projects and documents share the handlers for metadata,
 * render, answers and delete, told apart by the item kind passed along. Plugin serving and config
 * verbs other than show must be taken before this point; meeting one here ends the process.
 */
#include "veltrax/driver/dispatch.hpp"

#include "veltrax/driver/schema_bundle.hpp"
#include "veltrax/driver/verbs.hpp"

namespace veltrax::driver {
namespace {

// Merges several lambdas into one callable for std::visit by inheriting from each. The using line
// brings every base's call operator into one overload set; without it the call would be ambiguous
// between the bases. The lambda types are deduced from the braces at each use.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// There is no catch-all branch, so a TaskVerb alternative without a matching lambda stops the
// build instead of being ignored at run time.
std::expected<int, Failure> dispatch_task(const cli::TaskVerb& verb, const Invocation& inv) {
  using T = cli::TaskVerb;
  return std::visit(
      Overloaded{
          [&](const T::List& v) { return task_list(v.args, inv); },
          [&](const T::Show& v) { return task_show(v.args, inv); },
          [&](const T::ShowMany& v) { return task_show_many(v.args, inv); },
          [&](const T::Deps& v) { return task_deps(v.args, inv); },
          [&](const T::Copy& v) { return task_copy(v.args, inv); },
          [&](const T::Comment& v) { return run_comment_verb(v.verb, inv); },
          [&](const T::Status& v) { return task_status_set(std::get<0>(v.verb.value).args, inv); },
          [&](const T::Priority& v) {
            // Takes the nested verb's alternative at index 0 without visiting it. A variant
            // holding another index would throw std::bad_variant_access, so a second form of this
            // verb needs a branch of its own.
            return task_priority_set(std::get<0>(v.verb.value).args, inv);
          },
          [&](const T::Content& v) {
            return task_content_set(std::get<0>(v.verb.value).args, inv);
          },
          [&](const T::Metadata& v) {
            // The project and document dispatchers call metadata_set too, so the kind constant is
            // what marks this item as a task. A wrong constant would still compile.
            return metadata_set(std::get<0>(v.verb.value).args, api::RenderedItemKind::task, inv);
          },
          [&](const T::Update& v) { return task_update(v.args, inv); },
          [&](const T::Create& v) { return task_create(v.args, inv); },
          [&](const T::Render& v) {
            // Render arguments for a task come in two parts, the shared render options and the
            // assets, and are handed on separately.
            return item_render(v.args.render, v.args.assets.asset, api::RenderedItemKind::task,
                               inv);
          },
          [&](const T::Answers& v) {
            return item_answers(v.args, api::RenderedItemKind::task, inv);
          },
          [&](const T::Delete& v) { return item_delete(v.args, api::RenderedItemKind::task, inv); },
      },
      verb.value);
}

// Same shape as dispatch_task, with the project kind given to the shared item handlers.
std::expected<int, Failure> dispatch_project(const cli::ProjectVerb& verb, const Invocation& inv) {
  using P = cli::ProjectVerb;
  return std::visit(Overloaded{
                        [&](const P::List& v) { return project_list(v.args, inv); },
                        [&](const P::Show& v) { return project_show(v.args, inv); },
                        [&](const P::Deps& v) { return project_deps(v.args, inv); },
                        [&](const P::Graph& v) { return project_graph(v.args, inv); },
                        [&](const P::Copy& v) { return project_copy(v.args, inv); },
                        [&](const P::Metadata& v) {
                          return metadata_set(std::get<0>(v.verb.value).args,
                                              api::RenderedItemKind::project, inv);
                        },
                        [&](const P::Create& v) { return project_create(v.args, inv); },
                        [&](const P::Render& v) {
                          // A project's arguments are the render options themselves, with no
                          // assets beside them, so an empty value fills the place where tasks and
                          // documents pass theirs.
                          return item_render(v.args, {}, api::RenderedItemKind::project, inv);
                        },
                        [&](const P::Answers& v) {
                          return item_answers(v.args, api::RenderedItemKind::project, inv);
                        },
                        [&](const P::Delete& v) {
                          return item_delete(v.args, api::RenderedItemKind::project, inv);
                        },
                    },
                    verb.value);
}

std::expected<int, Failure> dispatch_document(const cli::DocumentVerb& verb,
                                              const Invocation& inv) {
  using D = cli::DocumentVerb;
  return std::visit(Overloaded{
                        [&](const D::List& v) { return document_list(v.args, inv); },
                        [&](const D::Show& v) { return document_show(v.args, inv); },
                        [&](const D::Copy& v) { return document_copy(v.args, inv); },
                        [&](const D::Metadata& v) {
                          return metadata_set(std::get<0>(v.verb.value).args,
                                              api::RenderedItemKind::document, inv);
                        },
                        [&](const D::Create& v) { return document_create(v.args, inv); },
                        [&](const D::Render& v) {
                          // Documents carry assets as tasks do, so the arguments are split the
                          // same way here.
                          return item_render(v.args.render, v.args.assets.asset,
                                             api::RenderedItemKind::document, inv);
                        },
                        [&](const D::Answers& v) {
                          return item_answers(v.args, api::RenderedItemKind::document, inv);
                        },
                        [&](const D::Delete& v) {
                          return item_delete(v.args, api::RenderedItemKind::document, inv);
                        },
                    },
                    verb.value);
}

std::expected<int, Failure> dispatch_sources(const cli::SourcesVerb& verb, const Invocation& inv) {
  using S = cli::SourcesVerb;
  return std::visit(
      Overloaded{
          [&](const S::List&) { return sources_list(inv); },
          [&](const S::StatusOptions& v) { return sources_status_options(v.args, inv); },
          [&](const S::Fields& v) { return sources_fields(v.args, inv); },
          [&](const S::Route& v) { return sources_route(v.args, inv); },
      },
      verb.value);
}

}  // namespace

// The branches that call a group dispatcher and those that call a handler must all yield the same
// result type, because std::visit accepts only one. The plugin branch spells its type out, since a
// body that only aborts would otherwise be deduced as void.
std::expected<int, Failure> dispatch_command(const cli::Verb& verb, const Invocation& inv) {
  using V = cli::Verb;
  return std::visit(
      Overloaded{
          [&](const V::PluginServe&) -> std::expected<int, Failure> {
            // The start-up takes this verb before any configuration exists.
            std::fputs(
                "internal error: entered unreachable code: plugin serving is dispatched before "
                "config\n",
                stderr);
            // Ends the process at once, without unwinding, so no failure is returned for the
            // caller to report.
            std::abort();
          },
          [&](const V::Schema&) { return schema_command(inv.console); },
          [&](const V::Config& v) -> std::expected<int, Failure> {
            // Show is the one config verb handled here. Any other alternative falls through to the
            // abort below, so a new config verb needs its own test before that point, and the
            // compiler will not point out its absence.
            if (std::holds_alternative<cli::ConfigVerb::Show>(v.verb.value))
              return config_show(inv);
            // The start-up runs `config trust` before any configuration loads.
            std::fputs(
                "internal error: entered unreachable code: config trust is run before "
                "config\n",
                stderr);
            std::abort();
          },
          [&](const V::Sources& v) { return dispatch_sources(v.verb, inv); },
          [&](const V::Task& v) { return dispatch_task(v.verb, inv); },
          [&](const V::Project& v) { return dispatch_project(v.verb, inv); },
          [&](const V::Document& v) { return dispatch_document(v.verb, inv); },
          [&](const V::Label& v) { return label_list(std::get<0>(v.verb.value).args, inv); },
          [&](const V::Search& v) { return search(v.args, inv); },
          [&](const V::Cache& v) { return cache_clear(std::get<0>(v.verb.value).args, inv); },
          [&](const V::Template& v) { return template_command(v.verb, inv); },
      },
      verb.value);
}

}  // namespace veltrax::driver
