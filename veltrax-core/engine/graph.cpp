/*
 * Builds the dependency graph of one project's tasks and writes it as Mermaid flowchart text.
 * `project_graph` reads the tasks and their edges, has `topological_order` place them, and from
 * `task_rank` and `auto_direction` gets a direction when the caller gave none; `write_mermaid`
 * then works from the finished graph alone. Edges run from prerequisite to dependent throughout.
 * Up to the ordering they hold indices into the task list, and in the finished graph they hold
 * positions in `nodes`, so the two must not be mixed. Members come first in `nodes`, in
 * topological order, followed by the tasks outside the project.
 */
#include "veltrax-core/engine/graph.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "veltrax-core/engine/copy/deps.hpp"
#include "veltrax-core/engine/copy/read.hpp"
#include "veltrax-core/engine/copy/resolve.hpp"
#include "veltrax-core/engine/engine.hpp"
#include "veltrax-core/engine/helpers.hpp"
#include "veltrax-core/engine/join.hpp"
#include "veltrax-core/engine/single.hpp"

namespace veltrax::core {

std::string_view word(GraphDirection direction) {
  return direction == GraphDirection::td ? "td" : "lr";
}

// ---- Layout -----------------------------------------------------------------

namespace {

// Which of the tasks Kahn's order left unplaced lie on a cycle themselves:
// the members of a strongly connected component of two or more tasks, or a
// task that depends on itself. The others left unplaced only wait on a cycle,
// and naming them would send the user to edges that are not at fault.
// Tarjan's algorithm, iterative so that a long chain cannot exhaust the stack.
std::vector<bool> on_a_cycle(const std::vector<std::vector<std::size_t>>& dependents,
                             const std::vector<bool>& placed) {
  const std::size_t count = dependents.size();
  constexpr std::size_t kUnseen = static_cast<std::size_t>(-1);
  std::vector<std::size_t> index(count, kUnseen);
  // The lowest visiting index known to be reachable from a task through tasks still on `stack`; it
  // equals the task's own index when the task is the first visited of its component.
  std::vector<std::size_t> low(count, 0);
  std::vector<bool> on_stack(count, false);
  std::vector<bool> cyclic(count, false);
  std::vector<std::size_t> stack;
  std::vector<std::pair<std::size_t, std::size_t>> calls;  // (task, next dependent to visit)
  std::size_t next_index = 0;
  for (std::size_t root = 0; root < count; ++root) {
    // A task on a cycle never reaches in-degree zero, so the placed ones can be left out of the
    // search.
    if (placed[root] || index[root] != kUnseen) continue;
    calls.emplace_back(root, 0);
    index[root] = low[root] = next_index++;
    stack.push_back(root);
    on_stack[root] = true;
    while (!calls.empty()) {
      // Both names refer into `calls`, so they dangle once it grows or shrinks. That is why `next`
      // is advanced before a dependent is pushed, and why the task is copied to `done` before the
      // pop.
      auto& [task, next] = calls.back();
      if (next < dependents[task].size()) {
        const std::size_t dependent = dependents[task][next++];
        if (placed[dependent]) continue;
        // A self-dependency has to be noted here, because its component may have one member and
        // the count below would pass it over.
        if (dependent == task) cyclic[task] = true;
        if (index[dependent] == kUnseen) {
          index[dependent] = low[dependent] = next_index++;
          stack.push_back(dependent);
          on_stack[dependent] = true;
          calls.emplace_back(dependent, 0);
        } else if (on_stack[dependent]) {
          // Only a dependent still on the stack can share this task's component; one already taken
          // off belongs to a component that is closed.
          low[task] = std::min(low[task], index[dependent]);
        }
        continue;
      }
      const std::size_t done = task;
      calls.pop_back();
      if (!calls.empty()) {
        const std::size_t caller = calls.back().first;
        // Does what a recursive call would do on returning: the caller can reach whatever the
        // finished task can.
        low[caller] = std::min(low[caller], low[done]);
      }
      // Unequal values mean the task can reach an earlier one, so it stays on the stack until that
      // one closes the component. With edges A to B, B to A and B to C, C closes alone and is not
      // marked, while B waits for A and both are marked.
      if (low[done] != index[done]) continue;
      std::size_t members = 0;
      // The component is the stack from `done` upwards. With a stack of 4, 7, 2 and `done` 7,
      // `top` stops at 1 with two members, so 7 and 2 are marked and 4 stays.
      const std::size_t base = stack.size();
      std::size_t top = base;
      do {
        --top;
        ++members;
      } while (stack[top] != done);
      for (std::size_t k = top; k < base; ++k) {
        on_stack[stack[k]] = false;
        if (members > 1) cyclic[stack[k]] = true;
      }
      stack.resize(top);
    }
  }
  return cyclic;
}

}  // namespace

// Kahn's algorithm: a task becomes ready when its last prerequisite is placed, and the smallest
// ready entry goes next. Edge indices must be below `tasks.size()`. With titles B, A, C at 0, 1, 2
// and the edge (0, 1), B and C start ready; B is placed, which frees A, and A goes ahead of C,
// giving 0, 1, 2. When tasks are left over, the error names those on a cycle.
std::expected<std::vector<std::size_t>, EngineError> topological_order(
    const std::vector<Qualified<api::Task>>& tasks, const std::vector<TaskEdge>& edges) {
  const std::size_t count = tasks.size();
  std::vector<std::size_t> in_degree(count, 0);
  std::vector<std::vector<std::size_t>> dependents(count);
  for (const auto& [prerequisite, dependent] : edges) {
    // A pair held twice does no harm: it is counted twice here and taken off twice when the
    // prerequisite is placed.
    ++in_degree[dependent];
    dependents[prerequisite].push_back(dependent);
  }

  // Titles first, then the id text, so the order is the same however the
  // edges were held; the index only separates two entries otherwise equal.
  using Entry = std::tuple<std::string_view, std::string, std::size_t>;
  // An ordered set serves as the queue, its first element being the next to place. The entries
  // view the titles in `tasks`, so those must not change while it is in use.
  std::set<Entry> ready;
  auto entry = [&](std::size_t index) {
    return Entry{tasks[index].item.title, tasks[index].id.to_string(), index};
  };
  for (std::size_t i = 0; i < count; ++i) {
    if (in_degree[i] == 0) ready.insert(entry(i));
  }

  std::vector<std::size_t> order;
  order.reserve(count);
  while (!ready.empty()) {
    const std::size_t next = std::get<2>(*ready.begin());
    ready.erase(ready.begin());
    order.push_back(next);
    for (std::size_t dependent : dependents[next]) {
      if (--in_degree[dependent] == 0) ready.insert(entry(dependent));
    }
  }
  if (order.size() == count) return order;

  std::vector<bool> placed(count, false);
  for (std::size_t index : order) placed[index] = true;
  const std::vector<bool> cyclic = on_a_cycle(dependents, placed);
  std::vector<GlobalId> on_cycle;
  for (std::size_t i = 0; i < count; ++i) {
    if (cyclic[i]) on_cycle.push_back(tasks[i].id);
  }
  // Sorted by id so the error reads the same whatever order the tasks were read in.
  std::sort(on_cycle.begin(), on_cycle.end(), [](const GlobalId& a, const GlobalId& b) {
    return std::tie(a.source, a.native) < std::tie(b.source, b.native);
  });
  return std::unexpected(EngineError(engine_error::DependencyCycle{std::move(on_cycle)}));
}

// An absent key, a null and an empty string all mean no group. Any other value that is not a
// string, such as the number 3, fails with `NotAGroup` and is not turned into text.
std::expected<std::optional<std::string>, EngineError> task_group(const Qualified<api::Task>& task,
                                                                  const GroupKey& key) {
  const auto& metadata = task.item.metadata;
  const auto held = metadata.find(key.text);
  if (held == metadata.end() || held->second.is_null()) return std::nullopt;
  if (held->second.is_string()) {
    const auto& text = held->second.get_ref<const std::string&>();
    if (text.empty()) return std::nullopt;
    return text;
  }
  return std::unexpected(EngineError(engine_error::NotAGroup{task.id, held->second, key.text}));
}

// A task's rank is the length of the longest chain of prerequisites above it. `order` must be
// topological, so that each prerequisite's rank is final when it is read. With edges (0, 1), (1,
// 2) and (0, 2) the ranks are 0, 1, 2: task 2 takes the longer way through 1.
std::vector<std::uint32_t> task_rank(const std::vector<std::size_t>& order,
                                     const std::vector<TaskEdge>& edges, std::size_t count) {
  std::vector<std::vector<std::size_t>> prerequisites(count);
  for (const auto& [prerequisite, dependent] : edges) {
    prerequisites[dependent].push_back(prerequisite);
  }
  std::vector<std::uint32_t> rank(count, 0);
  for (std::size_t index : order) {
    for (std::size_t prerequisite : prerequisites[index]) {
      rank[index] = std::max(rank[index], rank[prerequisite] + 1);
    }
  }
  return rank;
}

// Compares the fullest rank with the number of ranks. Ranks 0, 0, 0, 1 give a widest of 3 against
// 2 ranks, so `lr`; ranks 0, 1, 2 give 1 against 3, so `td`, which also wins a tie. The empty case
// returns early because there is no maximum to read.
GraphDirection auto_direction(const std::vector<std::uint32_t>& ranks) {
  if (ranks.empty()) return GraphDirection::td;
  const std::uint32_t rank_count = *std::max_element(ranks.begin(), ranks.end()) + 1;
  std::vector<std::size_t> width(rank_count, 0);
  for (std::uint32_t rank : ranks) ++width[rank];
  const std::size_t widest = *std::max_element(width.begin(), width.end());
  return widest > rank_count ? GraphDirection::lr : GraphDirection::td;
}

// ---- Mermaid ----------------------------------------------------------------

std::string escape_mermaid_label(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '\r':
        // A CR LF pair is one line break, so one space.
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        out += ' ';
        break;
      case '\n':
        out += ' ';
        break;
      // Mermaid's entity codes begin with this sign, so a title holding `#quot;` would otherwise
      // show as a quote. The text is walked once, so the signs added here are not escaped again.
      case '#':
        out += "#35;";
        break;
      // A bare quote would end the quoted label early.
      case '"':
        out += "#quot;";
        break;
      case '<':
        out += "#lt;";
        break;
      case '>':
        out += "#gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Writes a member with its title alone, and an outside task with its id as well, since its title
// does not tell where it lives. A missing one has no title to show, so the id takes its place.
// `missing` counts only for external nodes, and the key is written unescaped.
std::string write_mermaid_node(const GraphNode& node, std::string_view indent) {
  if (!node.external) {
    return fmt::format("{}{}[\"{}\"]\n", indent, node.key, escape_mermaid_label(node.title));
  }
  if (node.missing) {
    return fmt::format("{}{}[\"{} (missing)\"]:::missing\n", indent, node.key,
                       escape_mermaid_label(node.id.to_string()));
  }
  return fmt::format("{}{}[\"{} ({})\"]:::external\n", indent, node.key,
                     escape_mermaid_label(node.title), escape_mermaid_label(node.id.to_string()));
}

std::string write_mermaid_edge(const std::vector<GraphNode>& nodes, const GraphEdge& edge,
                               std::string_view indent) {
  // A relation has no direction, so it gets a dotted line without an arrowhead. A position outside
  // `nodes` makes `at` throw.
  return fmt::format("{}{} {} {}\n", indent, nodes.at(edge.from).key,
                     edge.kind == api::DependencyKind::related ? "-.-" : "-->",
                     nodes.at(edge.to).key);
}

std::string write_mermaid(const ProjectGraph& graph) {
  const auto& nodes = graph.nodes;
  std::string out =
      fmt::format("flowchart {}\n", graph.direction == GraphDirection::td ? "TD" : "LR");

  // Groups in the order their first node appears, which fixes their numbering. The views point
  // into `graph`.
  std::vector<std::string_view> groups;
  for (const auto& node : nodes) {
    if (node.group && std::find(groups.begin(), groups.end(), *node.group) == groups.end()) {
      groups.push_back(*node.group);
    }
  }
  auto in_group = [&](std::size_t position, std::string_view group) {
    const auto& held = nodes.at(position).group;
    return held && *held == group;
  };
  // Splits the edges in two so that each is written once: inside its subgraph when both ends share
  // a group, after all subgraphs otherwise. An edge between two groups must stay outside, as
  // naming a node within a subgraph can draw it in.
  auto inside_one_group = [&](const GraphEdge& edge) {
    const auto& group = nodes.at(edge.from).group;
    return group && in_group(edge.to, *group);
  };

  for (std::size_t g = 0; g < groups.size(); ++g) {
    // The number serves as the subgraph's id and the group's name appears only in the label, so a
    // name may hold spaces or signs that an id could not.
    out += fmt::format("  subgraph g{}[\"{}\"]\n", g + 1, escape_mermaid_label(groups[g]));
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (in_group(i, groups[g])) out += write_mermaid_node(nodes[i], "    ");
    }
    for (const auto& edge : graph.edges) {
      if (in_group(edge.from, groups[g]) && in_group(edge.to, groups[g])) {
        out += write_mermaid_edge(nodes, edge, "    ");
      }
    }
    out += "  end\n";
  }
  for (const auto& node : nodes) {
    if (!node.group) out += write_mermaid_node(node, "  ");
  }
  for (const auto& edge : graph.edges) {
    if (!inside_one_group(edge)) out += write_mermaid_edge(nodes, edge, "  ");
  }
  // The class conditions follow the choice made in `write_mermaid_node`, so a class is defined
  // when a node uses it.
  if (std::any_of(nodes.begin(), nodes.end(),
                  [](const GraphNode& n) { return n.external && !n.missing; })) {
    out += "  classDef external stroke-dasharray: 5 5\n";
  }
  if (std::any_of(nodes.begin(), nodes.end(), [](const GraphNode& n) { return n.missing; })) {
    out += "  classDef missing stroke-dasharray: 2 2,color:#999\n";
  }
  return out;
}

// ---- Assembly ---------------------------------------------------------------

namespace {

constexpr std::string_view kGraphContext = "for a graph";

// A source failure of the copy's readers, as this command reports it.
EngineError as_command_failure(EngineError error) {
  if (const auto* failed = error.get_if<engine_error::CopySourceFailed>()) {
    return source_failure(failed->source, failed->error);
  }
  return error;
}

// The title of a task outside the project, read from its own source; none
// when that source holds no such task.
std::expected<std::optional<std::string>, EngineError> external_title(const Engine& engine,
                                                                      const GlobalId& id) {
  auto read = get_task_read(engine, id);
  if (!read) return std::unexpected(std::move(read.error()));
  // A read can succeed and still carry a source's failure. This must be looked at before the empty
  // check, or a source that failed would pass for one that lacks the task.
  if (!read->errors.empty()) {
    auto& failure = read->errors.front();
    return std::unexpected(source_failure(failure.source, std::move(failure.error)));
  }
  if (read->items.empty()) return std::nullopt;
  return std::move(read->items.front().item.title);
}

using DependencyKind = api::DependencyKind;

}  // namespace

// Any failed read fails the whole graph; the one gap it accepts is an outside task its source does
// not hold, which becomes a `missing` node.
std::expected<ProjectGraph, EngineError> project_graph(const Engine& engine,
                                                       const ProjectGraphArgs& args) {
  auto handle = built_source_named(engine, args.project.source);
  if (!handle) return std::unexpected(std::move(handle.error()));
  const config::BuiltSource& source = handle->get();
  auto project = source.source->get_project(args.project.native);
  if (!project) return std::unexpected(source_failure(source.name, std::move(project.error())));
  if (!*project) {
    // Found nothing: the source may know why (there is no such board).
    if (auto confirmed =
            source.source->confirm_missing(api::RenderedItemKind::project, args.project.native);
        !confirmed) {
      return std::unexpected(source_failure(source.name, std::move(confirmed.error())));
    }
    return std::unexpected(EngineError(engine_error::NoSuchProject{args.project.to_string()}));
  }

  auto tasks = read_project_tasks_for_copy(engine, args.project, kGraphContext);
  if (!tasks) return std::unexpected(as_command_failure(std::move(tasks.error())));

  // Every group is checked before any edge is read.
  std::vector<std::optional<std::string>> groups(tasks->size());
  if (args.group_by) {
    for (std::size_t i = 0; i < tasks->size(); ++i) {
      auto group = task_group((*tasks)[i], *args.group_by);
      if (!group) return std::unexpected(std::move(group.error()));
      groups[i] = std::move(*group);
    }
  }

  // Tells members from outside tasks when the edges are sorted below, so it must hold every task
  // before the first edge is looked at.
  std::map<GlobalId, std::size_t> member_index;
  for (std::size_t i = 0; i < tasks->size(); ++i) member_index.emplace((*tasks)[i].id, i);
  // (prerequisite index, dependent index): only `blocks` edges order tasks.
  std::set<TaskEdge> inner;
  // Kept apart from `inner` so that relations never reach the ordering: two tasks each related to
  // the other would otherwise count as a cycle.
  std::set<TaskEdge> inner_related;
  // (task outside the project, dependent index, kind)
  std::set<std::tuple<GlobalId, std::size_t, DependencyKind>> outer;
  if (engine.progress) engine.progress->restart(tasks->size());
  for (std::size_t i = 0; i < tasks->size(); ++i) {
    if (engine.progress) {
      engine.progress->doing("reading the dependencies of " + (*tasks)[i].id.to_string());
    }
    auto edges =
        read_dependencies_for_copy(source, (*tasks)[i].id.native, api::RenderedItemKind::task);
    if (!edges) return std::unexpected(as_command_failure(std::move(edges.error())));
    if (engine.progress) engine.progress->advance();
    for (const auto& edge : *edges) {
      // Dependencies on anything but a task have no node here and are dropped.
      if (edge.to.kind() != api::ItemKind::task) continue;
      GlobalId prerequisite = qualify_dependency_endpoint(source.name, edge.to).id;
      // The edges are read from the dependent's side and stored the other way round: when task 3
      // depends on member 0, the pair held is (0, 3). The sets absorb an edge listed twice.
      if (auto member = member_index.find(prerequisite); member != member_index.end()) {
        (edge.kind == DependencyKind::blocks ? inner : inner_related).emplace(member->second, i);
      } else {
        outer.emplace(std::move(prerequisite), i, edge.kind);
      }
    }
  }

  // Only `blocks` edges between members go in, so outside tasks affect neither the order nor the
  // ranks.
  const std::vector<TaskEdge> member_edges(inner.begin(), inner.end());
  auto order = topological_order(*tasks, member_edges);
  if (!order) return std::unexpected(std::move(order.error()));
  const auto ranks = task_rank(*order, member_edges, tasks->size());

  // title (none for a task its source does not hold), id
  std::vector<std::pair<std::optional<std::string>, GlobalId>> externals;
  for (const auto& [id, dependent, kind] : outer) {
    // The set is sorted by id first, so entries for one outside task are neighbours, and comparing
    // with the last one added is enough to read each title once.
    if (!externals.empty() && externals.back().second == id) continue;
    auto title = external_title(engine, id);
    if (!title) return std::unexpected(std::move(title.error()));
    externals.emplace_back(std::move(*title), id);
  }
  const auto title_of = [](const auto& external) {
    return external.first ? std::string_view(*external.first) : std::string_view();
  };
  // Missing tasks compare with an empty title, so they come ahead of the titled ones, by id among
  // themselves.
  std::sort(externals.begin(), externals.end(), [&](const auto& a, const auto& b) {
    return std::pair(title_of(a), a.second.to_string()) <
           std::pair(title_of(b), b.second.to_string());
  });

  ProjectGraph graph;
  graph.project = args.project;
  // A direction given by the caller wins over the one worked out from the members' ranks.
  graph.direction = args.direction.value_or(auto_direction(ranks));
  graph.group_by = args.group_by;
  // Translates a task's index into its node position. For an order of 2, 0, 1 it holds 1, 2, 0,
  // and task 2 gets the key `n1`.
  std::vector<std::size_t> member_position(tasks->size());
  for (std::size_t index : *order) {
    member_position[index] = graph.nodes.size();
    // The title and the group are moved into the node, so from here on neither may be read from
    // `tasks` or `groups`.
    auto& task = (*tasks)[index];
    graph.nodes.push_back(GraphNode{fmt::format("n{}", graph.nodes.size() + 1), task.id,
                                    std::move(task.item.title), false, std::move(groups[index]),
                                    false});
  }
  std::map<GlobalId, std::size_t> external_position;
  for (std::size_t k = 0; k < externals.size(); ++k) {
    external_position.emplace(externals[k].second, graph.nodes.size());
    const bool missing = !externals[k].first;
    // Outside tasks carry no group, so they are drawn outside every subgraph even when members are
    // grouped.
    graph.nodes.push_back(GraphNode{fmt::format("x{}", k + 1), externals[k].second,
                                    std::move(externals[k].first).value_or(std::string()), true,
                                    std::nullopt, missing});
  }
  // Ordered by positions and then kind, which makes the edge list repeatable. Two tasks joined by
  // both a `blocks` and a `related` edge keep both.
  std::set<std::tuple<std::size_t, std::size_t, DependencyKind>> edges;
  for (const auto& [prerequisite, dependent] : inner) {
    edges.emplace(member_position[prerequisite], member_position[dependent],
                  DependencyKind::blocks);
  }
  // Either task of a relation may hold it; held by both, it is one edge.
  for (const auto& [one, other] : inner_related) {
    // Putting the smaller position first makes the two readings equal: positions (1, 4) and (4, 1)
    // both become (1, 4), and the set keeps one.
    const auto [first, second] = std::minmax(member_position[one], member_position[other]);
    edges.emplace(first, second, DependencyKind::related);
  }
  for (const auto& [prerequisite, dependent, kind] : outer) {
    // The outside task is the `from` end because only members' dependencies were read. `at` finds
    // each id, since every entry of `outer` was given a node above.
    edges.emplace(external_position.at(prerequisite), member_position[dependent], kind);
  }
  for (const auto& [from, to, kind] : edges) graph.edges.push_back({from, to, kind});
  return graph;
}

}  // namespace veltrax::core
