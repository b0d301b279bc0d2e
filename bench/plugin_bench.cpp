// A source served by `veltrax-source` against the same source in this
// process: a warm round trip of `health` and of `get_task`, every page of a
// query over 10,000 in-memory tasks, and the start and handshake of the
// program, timed apart from the requests.
//
// The program is the one built beside this benchmark, or VELTRAX_SOURCE.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "veltrax-core/subprocess/source.hpp"
#include "veltrax-in-memory/source.hpp"

namespace {

using nlohmann::json;
using veltrax::api::TaskSource;

constexpr int kTasks = 10'000;

const json& in_memory_settings() {
  static const json settings = [] {
    json tasks = json::array();
    for (int i = 0; i < kTasks; ++i) {
      tasks.push_back({{"id", "T-" + std::to_string(i)},
                       {"title", "Task " + std::to_string(i) + ": fix the cache"},
                       {"content", "The cache path of task " + std::to_string(i) + " needs work."},
                       {"status", {{"category", "todo"}, {"name", "Todo"}}},
                       {"priority", "medium"},
                       {"labels", {{{"id", "bug"}, {"name", "bug"}, {"color", nullptr}}}}});
    }
    return json{{"tasks", tasks}};
  }();
  return settings;
}

std::string host_program() {
  const char* given = std::getenv("VELTRAX_SOURCE");
  return given != nullptr ? given : VELTRAX_SOURCE_BIN;
}

std::unique_ptr<TaskSource> hosted_source() {
  const json config = {{"command", host_program()},
                       {"settings", {{"kind", "in-memory"}, {"config", in_memory_settings()}}},
                       {"deadline_ms", 600'000}};
  auto built = veltrax::core::subprocess::build_subprocess_source(
      "bench", config, [](std::string_view) { return std::nullopt; }, std::nullopt);
  if (!built) throw std::runtime_error(built.error().display());
  return std::move(*built);
}

std::unique_ptr<TaskSource> direct_source() {
  auto built = veltrax::in_memory::in_memory_plugin()->build("bench", in_memory_settings(), {});
  if (!built) throw std::runtime_error(built.error().display());
  return std::move(*built);
}

TaskSource& shared_hosted() {
  static const auto source = hosted_source();
  return *source;
}

void count_round_trips(benchmark::State& state) {
  state.counters["round_trips"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_HealthRoundTrip(benchmark::State& state) {
  auto& source = shared_hosted();
  for (auto _ : state) {
    auto answer = source.health();
    if (!answer) state.SkipWithError(answer.error().display().c_str());
    benchmark::DoNotOptimize(answer);
  }
  count_round_trips(state);
}

void get_task_repeatedly(benchmark::State& state, TaskSource& source) {
  const veltrax::api::NativeId id{"T-4242"};
  for (auto _ : state) {
    auto answer = source.get_task(id);
    if (!answer || !*answer) state.SkipWithError("T-4242 was not answered");
    benchmark::DoNotOptimize(answer);
  }
  count_round_trips(state);
}

void BM_GetTaskRoundTrip(benchmark::State& state) {
  get_task_repeatedly(state, shared_hosted());
}

// The same read in-process: what the source itself costs of a round trip.
void BM_GetTaskDirect(benchmark::State& state) {
  const auto source = direct_source();
  get_task_repeatedly(state, *source);
}

// Every page of an unfiltered query, 100 rows a page.
void walk_all_pages(benchmark::State& state, TaskSource& source) {
  for (auto _ : state) {
    veltrax::api::PageRequest page;
    page.limit = 100;
    std::size_t rows = 0;
    while (true) {
      auto answer = source.query_tasks(veltrax::api::TaskQuery{}, page);
      if (!answer) {
        state.SkipWithError(answer.error().display().c_str());
        break;
      }
      rows += answer->items.size();
      if (!answer->next) break;
      page.cursor = answer->next;
    }
    if (rows != kTasks) state.SkipWithError("the walk did not read every task");
  }
}

void BM_QueryAllPagesHosted(benchmark::State& state) {
  walk_all_pages(state, shared_hosted());
}

void BM_QueryAllPagesDirect(benchmark::State& state) {
  const auto source = direct_source();
  walk_all_pages(state, *source);
}

// Starting the program and handing it 10,000 tasks in the handshake, timed
// apart from the requests above.
void BM_StartAndHandshake(benchmark::State& state) {
  for (auto _ : state) {
    auto source = hosted_source();
    benchmark::DoNotOptimize(source);
  }
}

// Wall time throughout: most of a round trip is spent in the other process.
BENCHMARK(BM_HealthRoundTrip)->Unit(benchmark::kMicrosecond)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_GetTaskRoundTrip)->Unit(benchmark::kMicrosecond)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_GetTaskDirect)->Unit(benchmark::kMicrosecond)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_QueryAllPagesHosted)->Unit(benchmark::kMillisecond)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_QueryAllPagesDirect)->Unit(benchmark::kMillisecond)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_StartAndHandshake)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(3)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
