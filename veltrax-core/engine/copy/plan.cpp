/*
 * Decides an item's classification and then its placement, and hands the item on to
 * `prepare_item_for_copy`. The order matters, because `place_item` keeps private items off routes
 * to sources not declared private. `read_and_plan_item` and `plan_named_read` both end in
 * `plan_item`. The context carries answers from one item to the next: project classifications,
 * projects already landed and counterparts already looked up.
 */
#include "veltrax-core/engine/copy/plan.hpp"

#include <fmt/format.h>

#include <utility>

#include "veltrax-core/engine/boundary.hpp"
#include "veltrax-core/engine/copy/members.hpp"
#include "veltrax-core/engine/copy/place.hpp"
#include "veltrax-core/engine/copy/read.hpp"
#include "veltrax-core/engine/copy/request.hpp"
#include "veltrax-core/engine/copy/resolve.hpp"
#include "veltrax-core/engine/engine.hpp"

namespace veltrax::core {

namespace {

// The project a task or document is filed under; none for a project.
std::optional<api::NativeId> filed_project_of(const CopiedItem& item) {
  if (const auto* task = std::get_if<api::Task>(&item)) return task->project;
  if (const auto* document = std::get_if<api::Document>(&item)) return document->project;
  return std::nullopt;
}

api::Classification planned_own_classification(const CopiedItem& item) {
  return std::visit([](const auto& held) { return held.classification; }, item);
}

}  // namespace

std::expected<PreparedItem, EngineError> plan_item(
    const Engine& engine, const CopyRequest& request, CopyContext& context, CopiedItem item,
    const GlobalId& id, std::optional<std::vector<api::Comment>> comments) {
  // May refer into `item`, so it must not be used once `item` is moved into
  // `prepare_item_for_copy`.
  const std::vector<api::Repository>& repositories = repositories_of(item);
  const bool own_private = planned_own_classification(item) == api::Classification::private_;
  std::string private_by;
  // The starting point from the item and its repositories; the project below can only make it
  // stricter.
  api::Classification classification =
      classify_repositories(engine, own_private, repositories, &private_by)
          ? api::Classification::private_
          : api::Classification::public_;

  const std::optional<api::NativeId> project = filed_project_of(item);
  if (engine.boundary.active && project) {
    auto classified =
        classify_project(engine, GlobalId{id.source, *project}, context.project_classifications);
    if (!classified) {
      // A project that cannot be classified is let through only when the requested destination is
      // declared private, and then counts as private. Any other failure ends the plan.
      // `request.to` is what is tested because the placement is not known yet.
      const bool unclassified = classified.error().get_if<engine_error::ProjectUnclassified>();
      if (!unclassified ||
          declared_visibility(engine, request.to) != config::SourceVisibility::Private) {
        return std::unexpected(std::move(classified.error()));
      }
      classified = api::Classification::private_;
    }
    // The reason is replaced only when the project is what makes the item private. An item private
    // by itself or by a repository keeps the reason it has.
    if (classification == api::Classification::public_ &&
        *classified == api::Classification::private_) {
      private_by =
          fmt::format("the project {} it is filed under is private, or holds a private item",
                      GlobalId{id.source, *project}.to_string());
    }
    classification = api::strictest(classification, *classified);
  }

  std::optional<config::Placement> placement;
  // A document follows its project, so the two do not end up in different sources: its own
  // classification and repositories have no say once the project has a counterpart. Tasks skip
  // this and go by `place_item`. Without routes the destination is the only choice and the lookup
  // would be wasted.
  if (kind_of(item) == api::RenderedItemKind::document && project &&
      engine::routes_declared(engine.routing, request.to)) {
    auto counterpart =
        find_project_counterpart(engine, context, GlobalId{id.source, *project}, request.to);
    if (!counterpart) return std::unexpected(std::move(counterpart.error()));
    if (*counterpart)
      placement = engine::place_at(engine.routing, request.to, (*counterpart)->source);
  }
  // Also reached by a document whose project has no counterpart yet.
  if (!placement) {
    std::vector<std::string> texts;
    for (const api::Repository& repository : repositories) texts.push_back(repository.str());
    placement = engine::place_item(engine.routing, request.to, classification, texts);
  }

  // Two levels of empty: no outer value means nobody has looked, while an empty `Counterpart`
  // inside means the lookup ran and the item is to be created. The entry is erased because its
  // value has been moved out.
  std::optional<Counterpart> known;
  if (auto screened = context.screened.find(id.to_string()); screened != context.screened.end()) {
    known = std::move(screened->second);
    context.screened.erase(screened);
  }
  auto prepared = prepare_item_for_copy(engine, request, std::move(item), id, std::move(comments),
                                        *placement, std::move(known), false);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  // Set afterwards because `prepare_item_for_copy` is not given the classification, only the
  // placement that follows from it.
  prepared->classification = classification;
  prepared->private_by = std::move(private_by);
  return prepared;
}

std::expected<PreparedItem, EngineError> read_and_plan_item(const Engine& engine,
                                                            const CopyRequest& request,
                                                            CopyContext& context,
                                                            const GlobalId& id,
                                                            api::RenderedItemKind kind) {
  auto read = read_named_item_for_copy(engine, request, id, kind, context);
  if (!read) return std::unexpected(std::move(read.error()));
  return plan_named_read(engine, request, context, std::move(*read), kind);
}

std::expected<PreparedItem, EngineError> plan_named_read(const Engine& engine,
                                                         const CopyRequest& request,
                                                         CopyContext& context, NamedItemRead read,
                                                         api::RenderedItemKind kind) {
  // Stays empty when comments were not asked for or the source does not support them natively,
  // which is different from a list holding none.
  std::optional<std::vector<api::Comment>> comments;
  if (kind == api::RenderedItemKind::task && request.comments) {
    auto source = resolve_source_for_copy(engine, read.id.source);
    if (!source) return std::unexpected(std::move(source.error()));
    if (source->get().source->capabilities().comments == api::Support::native) {
      comments = std::move(read.comments);
    }
  }
  // Only `read.item` is moved here; `read.id` is passed by reference and has to stay intact until
  // the call returns.
  return plan_item(engine, request, context, std::move(read.item), read.id, std::move(comments));
}

}  // namespace veltrax::core
