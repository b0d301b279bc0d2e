// The template engine on a three-template chain over 1,000 rows: a page
// that extends a layout and imports a row macro from a parts template,
// which the layout also includes.
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/template/template.hpp"

namespace {

using veltrax::platform::templating::check_syntax;
using veltrax::platform::templating::Environment;

// The keys are the names the templates use for each other in `extends`, `from` and `include`, so
// renaming one means changing those tags too. The map is a function-local static: built on first
// use and shared by the loader and the compile benchmark.
const std::map<std::string, std::string>& chain() {
  static const std::map<std::string, std::string> templates = {
      {"page",
       "{% extends 'layout' %}\n"
       "{% from 'parts' import row with context %}\n"
       "{% block title %}{{ title|title }}{% endblock %}\n"
       "{% block body %}\n"
       "{% for r in rows if r.points > 0 %}\n"
       "{{ row(r, loop.index) }}\n"
       "{% else %}\n"
       "no rows\n"
       "{% endfor %}\n"
       "{% endblock %}\n"},
      {"layout",
       "# {% block title %}{% endblock %}\n"
       "\n"
       "| # | id | title | status | tags | points | done |\n"
       "|---|----|-------|--------|------|--------|------|\n"
       "{% block body %}{% endblock %}\n"
       "{% include 'parts' %}\n"},
      {"parts",
       "{% macro row(r, n) -%}\n"
       "| {{ n }} | {{ r.id }} | {{ r.title|capitalize }} | {{ r.status|upper }} | "
       "{{ r.tags|join(', ') or '-' }} | {{ r.points|round(1) }} | {{ 'yes' if r.done else 'no' }} "
       "|\n"
       "{%- endmacro %}\n"
       "{{ rows|length }} rows, {{ rows|selectattr('done')|list|length }} done\n"},
  };
  return templates;
}

// The fields vary with the row number so that both arms of the macro's conditions run: row 0 has
// no tags and prints `-`, while row 5 has one tag, 5.5 points, status "done" and `done` true.
// Points run from 0.5 to 12.5, so the page's `r.points > 0` filter tests every row and drops none.
// `done` is true for 333 of the 1,000 rows.
nlohmann::json context() {
  nlohmann::json rows = nlohmann::json::array();
  const char* statuses[] = {"todo", "doing", "done"};
  for (int i = 0; i < 1000; ++i) {
    nlohmann::json tags = nlohmann::json::array();
    for (int t = 0; t < i % 4; ++t) tags.push_back("tag" + std::to_string(t));
    rows.push_back({{"id", "TASK-" + std::to_string(i)},
                    {"title", "write the part number " + std::to_string(i)},
                    {"status", statuses[i % 3]},
                    {"tags", tags},
                    {"points", 0.5 + i % 13},
                    {"done", i % 3 == 2}});
  }
  return {{"title", "the weekly report"}, {"rows", rows}};
}

// The name is copied into a std::string because this map's `find` takes its key type, which a
// string_view does not convert to implicitly. An unknown name yields nullopt rather than an empty
// template.
void set_loader(Environment& env) {
  env.set_loader([](std::string_view name) -> std::optional<std::string> {
    const auto it = chain().find(std::string(name));
    if (it == chain().end()) return std::nullopt;
    return it->second;
  });
}

// Compiling the three templates.
void BM_TemplateCompile(benchmark::State& state) {
  for (auto _ : state) {
    // One iteration covers the whole chain, so the reported time is for three templates together.
    for (const auto& [name, source] : chain()) {
      auto r = check_syntax(source, name);
      if (!r) state.SkipWithError(r.error().message().c_str());
    }
  }
}
BENCHMARK(BM_TemplateCompile);

// A fresh environment each time: loading, compiling and rendering.
void BM_TemplateCompileAndRender(benchmark::State& state) {
  // Building the rows stays outside the timed loop.
  const nlohmann::json ctx = context();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Declared inside the loop, so destroying the environment is timed as well.
    Environment env;
    set_loader(env);
    auto out = env.render("page", ctx);
    if (!out) state.SkipWithError(out.error().message().c_str());
    // Keeps the size from the latest iteration only; a failed render leaves 0.
    bytes = out ? out->size() : 0;
    benchmark::DoNotOptimize(out);
  }
  state.counters["output_bytes"] = static_cast<double>(bytes);
  // This counter kind multiplies the value by the iteration count and divides by the time: 1,000
  // rows at 10 ms an iteration reads as 100,000 rows a second. The constant must match the row
  // count in `context()`.
  state.counters["rows_per_second"] =
      benchmark::Counter(1000.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_TemplateCompileAndRender)->Unit(benchmark::kMillisecond);

// One environment: its templates compiled once, rendered again and again.
void BM_TemplateRender(benchmark::State& state) {
  const nlohmann::json ctx = context();
  Environment env;
  set_loader(env);
  // Nothing is rendered before the loop, so the first iteration also bears the cost of loading the
  // templates.
  for (auto _ : state) {
    auto out = env.render("page", ctx);
    if (!out) state.SkipWithError(out.error().message().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.counters["rows_per_second"] =
      benchmark::Counter(1000.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_TemplateRender)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
