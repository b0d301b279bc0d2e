#include "veltrax-core/engine/delivery.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "veltrax-core/engine/boundary.hpp"
#include "veltrax-core/engine/copy/read.hpp"
#include "veltrax-core/engine/copy/resolve.hpp"
#include "veltrax-core/engine/helpers.hpp"
#include "veltrax-core/failure.hpp"

namespace veltrax::core {
namespace {

namespace ee = engine_error;
using Category = api::StatusCategory;

// One entry of a delivered task's `delivered_by`: the task it names, or,
// for an entry that names none, the entry as it was written.
struct DeliveredByEntry {
  std::optional<GlobalId> task;
  api::TaskRef written;

  bool names(const GlobalId& id) const { return task && *task == id; }
  // The entry as the list is written back: the task's qualified id.
  api::TaskRef written_back() const {
    if (!task) return written;
    // A qualified id holds a colon after a source name and is not empty, so
    // it always reads as a reference.
    return api::parse_task_ref(task->to_string()).value();
  }
  // As a write of the list would put it.
  std::string text() const { return written_back().str(); }

  bool operator==(const DeliveredByEntry& other) const { return text() == other.text(); }
};

using DeliveredByList = std::vector<DeliveredByEntry>;

DeliveredByList delivered_by_of(const api::Task& ticket, const std::string& source) {
  DeliveredByList list;
  for (const api::TaskRef& ref : ticket.delivered_by) {
    std::string text = ref.str();
    if (!ref.is_qualified()) text = source + ":" + text;
    auto id = GlobalId::from_str(text);
    list.push_back({id ? std::optional<GlobalId>(std::move(*id)) : std::nullopt, ref});
  }
  return list;
}

bool declared_private_source(const Engine& engine, std::string_view source) {
  return declared_visibility(engine, source) == config::SourceVisibility::Private;
}

bool claimable(Category category) {
  return category == Category::todo || category == Category::queued ||
         category == Category::in_progress;
}

// A source failure met on the boundary's reads is reported as a source
// failure of this command, not of a copy.
Failure delivery_failure(const EngineError& error) {
  if (const auto* copy = error.get_if<ee::CopySourceFailed>()) {
    return failure_from_engine_error(source_failure(copy->source, copy->error));
  }
  return failure_from_engine_error(error);
}

// The ticket read from its source; none answered as a failure.
std::expected<api::Task, EngineError> read_ticket(const Engine& engine, const GlobalId& ticket) {
  auto source = built_source_named(engine, ticket.source);
  if (!source) return std::unexpected(std::move(source).error());
  auto read = source->get().source->get_task(ticket.native);
  if (read) {
    if (auto checked = check_read_task_id(ticket.native, *read); !checked) {
      read = std::unexpected(std::move(checked).error());
    }
  }
  if (!read) return std::unexpected(source_failure(ticket.source, std::move(read).error()));
  if (!*read) return std::unexpected(no_such_task_error(ticket));
  return std::move(**read);
}

// What the deliverers of a claimable ticket say, read in list order.
struct Gathered {
  std::vector<Category> categories;
  // Deliverers their sources read as not found.
  std::vector<GlobalId> pruned;
  // The failure that stopped the gathering; `pruned` is then empty.
  std::optional<Failure> failure;
};

Gathered gather_deliverers(const Engine& engine, const DeliveredByList& working,
                           const GlobalId& deliverer, Category deliverer_category) {
  Gathered gathered;
  for (const DeliveredByEntry& entry : working) {
    if (!entry.task) continue;
    const GlobalId& id = *entry.task;
    if (id == deliverer) {
      gathered.categories.push_back(deliverer_category);
      continue;
    }
    if (std::ranges::find(gathered.pruned, id) != gathered.pruned.end()) continue;
    auto read = read_ticket(engine, id);
    if (!read && read.error().get_if<ee::NoSuchTask>()) {
      gathered.pruned.push_back(id);
      continue;
    }
    if (!read) {
      gathered.failure = failure_from_engine_error(read.error());
      gathered.pruned.clear();
      break;
    }
    gathered.categories.push_back(read->status.category);
  }
  return gathered;
}

// The ticket's `delivered_by` as it should be written: the working list
// without the pruned deliverers, and without what the boundary keeps out of
// the ticket's source. An entry of the ticket's own source stays, and so
// does every entry when that source is declared private; otherwise an entry
// of a source declared private goes, and so does a private deliverer.
DeliveredByList settled_delivered_by(const Engine& engine, const GlobalId& ticket,
                                     const DeliveredByList& working,
                                     const std::vector<GlobalId>& pruned, const GlobalId& deliverer,
                                     bool deliverer_private) {
  const bool to_private = declared_private_source(engine, ticket.source);
  DeliveredByList settled;
  for (const DeliveredByEntry& entry : working) {
    if (entry.task) {
      const GlobalId& id = *entry.task;
      if (std::ranges::find(pruned, id) != pruned.end()) continue;
      if (id.source != ticket.source && !to_private) {
        if (declared_private_source(engine, id.source)) continue;
        if (id == deliverer && deliverer_private) continue;
      }
    }
    settled.push_back(entry);
  }
  return settled;
}

// Whether the ticket is private for the writes to it: while the boundary is
// active, a ticket filed under a project takes the stricter of its own
// classification and the project's. A project that cannot be classified
// counts as private in a source declared private, and fails otherwise.
std::expected<bool, EngineError> ticket_is_private(const Engine& engine, const GlobalId& ticket,
                                                   const api::Task& held) {
  api::Classification classification = held.classification;
  if (engine.boundary.active && held.project) {
    ProjectClassificationCache cache;
    auto project = classify_project(engine, GlobalId{ticket.source, *held.project}, cache);
    if (project) {
      classification = api::strictest(classification, *project);
    } else if (project.error().get_if<ee::ProjectUnclassified>() &&
               declared_private_source(engine, ticket.source)) {
      classification = api::Classification::private_;
    } else {
      return std::unexpected(std::move(project).error());
    }
  }
  return classification == api::Classification::private_;
}

std::vector<std::string> texts_of(const DeliveredByList& list) {
  std::vector<std::string> texts;
  for (const DeliveredByEntry& entry : list) texts.push_back(entry.text());
  return texts;
}

// One write to the ticket, passed through the boundary with `shown` as what
// it publishes; the write itself is `write`'s, which answers the error that
// failed it.
template <class Write>
std::optional<Failure> guarded_ticket_write(const Engine& engine, const GlobalId& ticket,
                                            const api::Task& held, bool is_private,
                                            std::vector<std::string> shown, Write write) {
  GuardedWrite guarded{ticket.to_string(), {}, is_private, ticket.native};
  guarded.surfaces.metadata = std::move(shown);
  if (auto passed = guard_item_write(engine, ticket.source, guarded, held.repositories); !passed) {
    return delivery_failure(passed.error());
  }
  if (auto error = write()) return failure_from_engine_error(*error);
  return std::nullopt;
}

Delivered keep_one_in_step(const Engine& engine, const GlobalId& ticket, bool dropped,
                           const GlobalId& deliverer, Category deliverer_category,
                           bool deliverer_private) {
  Delivered entry{ticket, deliverer, DeliveryOutcome{DeliveryOutcome::Unchanged{}}, {}};
  const auto failed = [&](std::optional<Category> from, Failure failure) {
    entry.outcome.value = DeliveryOutcome::Failed{from, std::move(failure)};
    entry.pruned.clear();
    return entry;
  };

  auto read = read_ticket(engine, ticket);
  if (!read) return failed(std::nullopt, failure_from_engine_error(read.error()));
  const api::Task& held = *read;
  const Category from = held.status.category;

  const DeliveredByList current = delivered_by_of(held, ticket.source);
  DeliveredByList working = current;
  if (dropped) {
    std::erase_if(working, [&](const DeliveredByEntry& e) { return e.names(deliverer); });
  } else if (std::ranges::none_of(working,
                                  [&](const DeliveredByEntry& e) { return e.names(deliverer); })) {
    working.push_back({deliverer, api::TaskRef{}});
  }

  Gathered gathered;
  if (claimable(from)) gathered = gather_deliverers(engine, working, deliverer, deliverer_category);
  entry.pruned = gathered.pruned;

  const DeliveredByList settled =
      settled_delivered_by(engine, ticket, working, gathered.pruned, deliverer, deliverer_private);

  auto is_private = ticket_is_private(engine, ticket, held);
  if (!is_private) return failed(from, delivery_failure(is_private.error()));

  if (settled != current) {
    std::vector<api::TaskRef> refs;
    for (const DeliveredByEntry& e : settled) refs.push_back(e.written_back());
    auto failure = guarded_ticket_write(
        engine, ticket, held, *is_private, texts_of(settled), [&]() -> std::optional<EngineError> {
          auto source = built_source_named(engine, ticket.source);
          if (!source) return std::move(source).error();
          auto written = source->get().source->set_delivered_by(ticket.native, refs);
          if (!written) return source_failure(ticket.source, std::move(written).error());
          if (!*written) return no_such_task_error(ticket);
          return std::nullopt;
        });
    if (failure) return failed(from, std::move(*failure));
  }

  if (gathered.failure) return failed(from, std::move(*gathered.failure));
  if (!claimable(from)) {
    entry.outcome.value = DeliveryOutcome::Left{from};
    return entry;
  }

  const std::optional<Category> claim = derive_delivered_category(gathered.categories);
  if (!claim || *claim == from) {
    entry.outcome.value = DeliveryOutcome::Unchanged{from};
    return entry;
  }
  std::optional<api::Status> status;
  auto failure = guarded_ticket_write(
      engine, ticket, held, *is_private, {status_category_word(*claim)},
      [&]() -> std::optional<EngineError> {
        auto source = built_source_named(engine, ticket.source);
        if (!source) return std::move(source).error();
        auto written = source->get().source->set_task_status(ticket.native, *claim);
        if (!written) return source_failure(ticket.source, std::move(written).error());
        if (!*written) return no_such_task_error(ticket);
        status = std::move(**written);
        return std::nullopt;
      });
  if (failure) {
    // A refused or failed status write leaves the list written above, and
    // with it what was pruned.
    entry.outcome.value = DeliveryOutcome::Failed{from, std::move(*failure)};
    return entry;
  }
  entry.outcome.value = DeliveryOutcome::Written{from, status->category};
  return entry;
}

}  // namespace

std::vector<Delivered> keep_delivered_in_step(const Engine& engine, const GlobalId& deliverer,
                                              Category deliverer_category, bool deliverer_private,
                                              const std::vector<GlobalId>& delivers_now,
                                              const std::vector<GlobalId>& delivered_before) {
  // The tasks it delivers now, then those it stopped delivering; each once.
  std::vector<std::pair<GlobalId, bool>> tickets;
  const auto listed = [&](const GlobalId& id) {
    return std::ranges::any_of(tickets, [&](const auto& t) { return t.first == id; });
  };
  for (const GlobalId& id : delivers_now) {
    if (!listed(id)) tickets.emplace_back(id, false);
  }
  for (const GlobalId& id : delivered_before) {
    if (!listed(id)) tickets.emplace_back(id, true);
  }

  std::vector<Delivered> entries;
  entries.reserve(tickets.size());
  for (const auto& [ticket, dropped] : tickets) {
    entries.push_back(keep_one_in_step(engine, ticket, dropped, deliverer, deliverer_category,
                                       deliverer_private));
  }
  return entries;
}

bool deliverer_is_private(const Engine& engine, const GlobalId& deliverer, const api::Task& task) {
  if (!engine.boundary.active) return task.classification == api::Classification::private_;
  ProjectClassificationCache cache;
  auto classification = classify_named_item(engine, deliverer, api::ItemKind::task, cache);
  return !classification || *classification == api::Classification::private_;
}

std::vector<Delivered> keep_delivered_in_step(const Engine& engine, const GlobalId& deliverer,
                                              const api::Task& written,
                                              const std::vector<GlobalId>& delivers_now,
                                              const std::vector<GlobalId>& delivered_before) {
  if (delivers_now.empty() && delivered_before.empty()) return {};
  return keep_delivered_in_step(engine, deliverer, written.status.category,
                                deliverer_is_private(engine, deliverer, written), delivers_now,
                                delivered_before);
}

}  // namespace veltrax::core
