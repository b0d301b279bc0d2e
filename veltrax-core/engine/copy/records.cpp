/*
 * Serialises the input of the public-write check and the result of re-evaluating a delivered task,
 * and derives that task's status category from its deliverers. write_json opens the object and
 * hands the outcome variant to a visitor, which adds its members to that same object. The
 * derivation is a pure function of the categories passed in.
 */
#include "veltrax-core/engine/copy/records.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "veltrax-plugin-api/work_json.hpp"

namespace veltrax::core {

nlohmann::json public_write_input_to_json(const PublicWriteInput& input) {
  nlohmann::json object = nlohmann::json::object();
  object["destination"] = std::string(api::word(input.destination));
  object["text"] = input.text;
  object["paths"] = input.paths;
  object["metadata"] = input.metadata;
  if (input.scope) object["scope"] = *input.scope;
  return object;
}

namespace {

// Writes members only, so it must run between begin_object and end_object. A new outcome
// alternative does not compile until it has an overload here.
struct OutcomeWriter {
  platform::JsonWriter& w;

  void operator()(const DeliveryOutcome::Written& o) const {
    w.member("outcome", "written");
    w.member("from", o.from);
    w.member("to", o.to);
  }
  void operator()(const DeliveryOutcome::Unchanged& o) const {
    w.member("outcome", "unchanged");
    w.member("from", o.from);
  }
  void operator()(const DeliveryOutcome::Left& o) const {
    w.member("outcome", "left");
    w.member("from", o.from);
  }
  void operator()(const DeliveryOutcome::Failed& o) const {
    w.member("outcome", "failed");
    // Without a category the member is omitted, not written as null.
    if (o.from) w.member("from", *o.from);
    w.member("failure", o.failure);
  }
};

}  // namespace

void write_json(platform::JsonWriter& w, const Delivered& delivered) {
  w.begin_object();
  w.member("ticket", delivered.ticket);
  w.member("deliverer", delivered.deliverer);
  std::visit(OutcomeWriter{w}, delivered.outcome.value);
  if (!delivered.pruned.empty()) w.member("pruned", delivered.pruned);
  w.end_object();
}

std::optional<api::StatusCategory> derive_delivered_category(
    const std::vector<api::StatusCategory>& deliverers) {
  using C = api::StatusCategory;
  const auto any = [&](std::initializer_list<C> categories) {
    return std::ranges::any_of(
        deliverers, [&](C c) { return std::ranges::find(categories, c) != categories.end(); });
  };
  // True for an empty list too, which is why `done` also needs an actual done deliverer.
  const bool all_closed =
      std::ranges::all_of(deliverers, [](C c) { return c == C::done || c == C::cancelled; });
  if (any({C::done}) && all_closed) return C::done;
  if (any({C::in_progress})) return C::in_progress;
  if (any({C::queued})) return C::queued;
  if (any({C::todo, C::done, C::cancelled, C::unknown})) return C::todo;
  if (deliverers.empty()) return C::todo;
  return std::nullopt;
}

}  // namespace veltrax::core
