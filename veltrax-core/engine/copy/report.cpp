#include "veltrax-core/engine/copy/report.hpp"

#include "platform/json_write.hpp"

namespace veltrax::core {

void write_json(platform::JsonWriter& w, const BudgetSpent& spent) {
  w.begin_object();
  w.member("budget", spent.budget);
  w.member("unit", spent.unit);
  w.member("amount", spent.amount);
  w.member("lower_bound", spent.lower_bound);
  w.end_object();
}

void write_json(platform::JsonWriter& w, const Spent& spent) {
  w.begin_object();
  w.member("requests", spent.requests);
  w.member("budgets", spent.budgets);
  w.end_object();
}

}  // namespace veltrax::core
