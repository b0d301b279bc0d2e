/*
 * Turns the JSON configuration of an in-memory source into an `InMemoryConfig`, checks its records
 * against one another, and publishes a schema of the accepted shape. Reading runs through the
 * `read_json` overloads and stops at a refusal; the two dependency lists take a detour through
 * intermediate endpoints, because a bare id means nothing until the list it stands in is known.
 * Coherence is a separate step: reading does not call `validate`, so a caller has to run it on the
 * finished value. The readers and the schema spell the same fields independently, so a field added
 * to one has to be added to the other.
 */
#include "veltrax-in-memory/config.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <set>
#include <string_view>

#include "platform/json_schema/builder.hpp"
#include "veltrax-plugin-api/comment_json.hpp"
#include "veltrax-plugin-api/id_json.hpp"
#include "veltrax-plugin-api/id_schema.hpp"
#include "veltrax-plugin-api/work_json.hpp"
#include "veltrax-plugin-api/work_schema.hpp"

namespace veltrax::in_memory {

namespace js = platform::json_schema;
using api::JsonReader;
using api::RecordReader;

// The values are matched to the members of `api::Capabilities` by position, so their order has to
// follow that type's declaration. Neighbours of one type, such as `documents` and `comments`,
// could trade places without a compile error. What the block holds after `max_page_size` (`writes`
// and the lists of refused keys, titles and ids) is not part of the answer and has to be read from
// the block itself.
api::Capabilities CapabilityConfig::capabilities() const {
  return {projects,
          documents,
          comments,
          assets,
          priority,
          filter_by_priority,
          filter_by_comment_activity,
          filter_by_metadata,
          filter_by_origin,
          orphan_tasks,
          filter_by_label,
          filter_by_status,
          search_title,
          search_content,
          task_dependencies,
          project_dependencies,
          max_page_size};
}

// Has the shape of a field reader so that it can be handed to `defaulted` for `max_page_size`. The
// number is read first and tested afterwards, so on a refusal `out` may already hold the 0; a
// caller must go by the returned bool.
bool non_zero_page_size(JsonReader& in, std::uint32_t& out) {
  if (!api::read_json(in, out)) return false;
  if (out == 0) {
    return in.fail(
        "max_page_size must be at least 1; a source that serves no rows cannot be paged");
  }
  return true;
}

// No default value is passed along with these fields, while `capability_config_schema` spells its
// defaults out as literals. Changing a default therefore means changing it in the schema too, or
// the published text no longer matches what an omitted field gives.
bool read_json(JsonReader& in, CapabilityConfig& out) {
  return RecordReader(in, "CapabilityConfig")
      .defaulted("projects", out.projects)
      .defaulted("documents", out.documents)
      .defaulted("comments", out.comments)
      .defaulted("assets", out.assets)
      .defaulted("priority", out.priority)
      .defaulted("filter_by_priority", out.filter_by_priority)
      .defaulted("filter_by_comment_activity", out.filter_by_comment_activity)
      .defaulted("filter_by_metadata", out.filter_by_metadata)
      .defaulted("filter_by_origin", out.filter_by_origin)
      .defaulted("orphan_tasks", out.orphan_tasks)
      .defaulted("filter_by_label", out.filter_by_label)
      .defaulted("filter_by_status", out.filter_by_status)
      .defaulted("search_title", out.search_title)
      .defaulted("search_content", out.search_content)
      .defaulted("task_dependencies", out.task_dependencies)
      .defaulted("project_dependencies", out.project_dependencies)
      .defaulted("max_page_size", out.max_page_size, non_zero_page_size)
      .defaulted("writes", out.writes)
      .defaulted("unwritable_metadata_keys", out.unwritable_metadata_keys)
      .defaulted("uncreatable_titles", out.uncreatable_titles)
      .defaulted("half_written_titles", out.half_written_titles)
      .defaulted("undeletable_ids", out.undeletable_ids)
      .closed()
      .read();
}

namespace {

// Stands in for the contract's own no-match text: an endpoint here may also be a bare string, so
// the refusal speaks of the wider union rather than of the typed form.
constexpr std::string_view kEndpointInputNoMatch =
    "data did not match any variant of untagged enum EndpointInput";

// One endpoint as written: a bare id, or the typed form already converted
// (the conversion's refusal is kept until every edge has its shape).
struct EndpointInput {
  // Meaningful only while `typed` is empty. An empty string read as a bare id is still a bare id,
  // so test `typed`, not this.
  std::string bare;
  // Has three states: empty for a bare id, a converted endpoint, or the text of a refusal that
  // `read_edge_list` reports later.
  std::optional<std::expected<api::DependencyEndpoint, std::string>> typed;
};

// Chooses the form by peeking at the next JSON kind: a string is kept as it is, since its level is
// not known here, and any other value is read whole and passed to the contract's reader. Returning
// true does not mean the endpoint is good, because `typed` may hold a refusal.
bool read_endpoint_input(JsonReader& in, EndpointInput& out) {
  if (in.peek() == api::JsonKind::string) return in.read_string(out.bare);
  nlohmann::json value;
  if (!in.read_any(value)) return false;
  // The contract's endpoint reader is the typed form's shape; a bare string
  // never reaches it, so its no-match text is the only shape fault.
  auto endpoint = api::read_dependency_endpoint(std::move(value));
  // Told apart by comparing the error text with the contract's constant. A value of the wrong
  // shape fails at once, while a value of the right shape that was refused for another reason
  // falls through and is stored.
  if (!endpoint && endpoint.error() == api::kEndpointNoMatch) {
    return in.fail(kEndpointInputNoMatch);
  }
  out.typed = std::move(endpoint);
  return true;
}

// A dependency edge between reading and conversion, when its ends may still lack a level.
struct EdgeInput {
  EndpointInput from;
  EndpointInput to;
  // The initial value does not make the field optional: the reader requires `kind`, so a
  // successful read replaces it.
  api::DependencyKind kind = api::DependencyKind::blocks;
};

bool read_json(JsonReader& in, EdgeInput& out) {
  return RecordReader(in, "EdgeInput")
      .required("from", out.from, read_endpoint_input)
      .required("to", out.to, read_endpoint_input)
      .required("kind", out.kind)
      .closed()
      .read();
}

// `level` applies to a bare id alone; a typed endpoint keeps what it was written with, and a
// stored refusal is returned as the error. Both paths move out of `input`, so an endpoint can be
// converted once.
std::expected<api::DependencyEndpoint, std::string> convert_endpoint(EndpointInput& input,
                                                                     api::ItemKind level) {
  if (!input.typed) return api::DependencyEndpoint::local(std::move(input.bare), level);
  return std::move(*input.typed);
}

}  // namespace

// Works in two passes, so that a fault of shape in a later edge is reported ahead of a conversion
// refusal in an earlier one. If edge 0 has a well-shaped endpoint that the contract refused and
// edge 1 lacks `to`, the first pass fails on edge 1 and edge 0's refusal is never reached. With
// `level` task, an edge from "A" to "B" becomes an edge between the local tasks A and B.
bool read_edge_list(JsonReader& in, std::vector<api::DependencyEdge>& out, api::ItemKind level) {
  std::vector<EdgeInput> inputs;
  if (!api::read_json(in, inputs)) return false;
  // Cleared only once the whole list has its shape. A shape fault leaves `out` as it was, but a
  // refused conversion below leaves it with the edges converted so far, so it must not be used
  // after a false return.
  out.clear();
  for (auto& input : inputs) {
    auto from = convert_endpoint(input.from, level);
    if (!from) return in.fail(from.error());
    auto to = convert_endpoint(input.to, level);
    if (!to) return in.fail(to.error());
    // `from` is converted before `to`, so when both were refused it is the `from` refusal that
    // gets reported.
    out.push_back({std::move(*from), std::move(*to), input.kind});
  }
  return true;
}

// The dependency lists need a reader of their own because the field name is what gives a bare id
// its level: task under `task_dependencies`, project under `project_dependencies`. The same text
// "A" thus names different things in the two lists. References between records are not looked at
// here, since a list may name items of another one; that is left to `validate`.
bool read_json(JsonReader& in, InMemoryConfig& out) {
  return RecordReader(in, "InMemoryConfig")
      .defaulted("capabilities", out.capabilities)
      .defaulted("tasks", out.tasks)
      .defaulted("projects", out.projects)
      .defaulted("documents", out.documents)
      .defaulted("comments", out.comments)
      .defaulted("labels", out.labels)
      .defaulted("task_dependencies", out.task_dependencies,
                 [](JsonReader& in, std::vector<api::DependencyEdge>& edges) {
                   return read_edge_list(in, edges, api::ItemKind::task);
                 })
      .defaulted("project_dependencies", out.project_dependencies,
                 [](JsonReader& in, std::vector<api::DependencyEdge>& edges) {
                   return read_edge_list(in, edges, api::ItemKind::project);
                 })
      .closed()
      .read();
}

// Keeps the message of a read error and drops its path. A caller that wants the faulty item named
// has to keep the `api::ReadError` itself, along with the JSON, and pass both to
// `describe_config_refusal`. Success means the shape was accepted, not that `validate` would pass.
std::expected<InMemoryConfig, std::string> read_in_memory_config(nlohmann::json value) {
  auto config = api::read_value<InMemoryConfig>(std::move(value));
  if (!config) return std::unexpected(std::move(config.error().message));
  return std::move(*config);
}

// Names the faulty item by its id where the JSON has one, by its position otherwise. The path
// `tasks`, 2, `labels`, 0, `name` for an item whose id is T-3 gives "task T-3, field
// labels[0].name: " and then the message; without a usable id it begins "tasks[2]". `config` must
// be the document the error came from, as the path is looked up in it, and the id is read from raw
// JSON because the read that failed produced no record.
std::string describe_config_refusal(const nlohmann::json& config, const api::ReadError& error) {
  // Pairs a list's field name with the word for one of its items. Paths into other fields, such as
  // `capabilities` or the dependency lists, find no entry and fall back to the bare message.
  static constexpr std::pair<std::string_view, std::string_view> kItems[] = {
      {"tasks", "task"},       {"projects", "project"}, {"documents", "document"},
      {"comments", "comment"}, {"labels", "label"},
  };
  const auto& path = error.path;
  // Both pointers stay null for a path shorter than two segments, and each is null if its segment
  // has the other type. A fault in the list as a whole, with the path `tasks` alone, therefore
  // names no item.
  const auto* list = path.size() >= 2 ? std::get_if<std::string>(&path[0]) : nullptr;
  const auto* index = path.size() >= 2 ? std::get_if<std::size_t>(&path[1]) : nullptr;
  const auto kind =
      list == nullptr
          ? std::end(kItems)
          : std::ranges::find(kItems, *list, [](const auto& item) { return item.first; });
  // This return has to come before `*list` is used below: a null `list` gives `kind` the end
  // value, so passing this line proves that both pointers are set.
  if (index == nullptr || kind == std::end(kItems)) return error.message;

  // Treats a missing id and an id that is not a string alike. The id may itself be the faulty
  // field, so nothing about its type can be assumed.
  const auto id_in = [](const nlohmann::json& value) -> std::optional<std::string> {
    if (!value.is_object()) return std::nullopt;
    const auto id = value.find("id");
    if (id == value.end() || !id->is_string()) return std::nullopt;
    return id->get<std::string>();
  };
  // The path segment from which the field name is spelled; the first two, list and index, are
  // already told by the item's name.
  std::size_t field_from = 2;
  std::optional<std::string> id;
  const auto items = config.find(*list);
  if (config.is_object() && items != config.end() && items->is_array() && *index < items->size()) {
    const auto& item = (*items)[*index];
    id = id_in(item);
    // A seeded comment holds the comment itself under `comment`.
    if (kind->second == "comment" && item.is_object() && item.contains("comment")) {
      // Replaces whatever id the outer object had, even with none. The path `comments`, 0,
      // `comment`, `body` then reads "comment C-1, field body", the wrapper being skipped, while
      // `comments`, 0, `task` keeps 2 as its start and reads "comment C-1, field task".
      id = id_in(item["comment"]);
      if (path.size() > 2 && path[2] == api::PathSegment(std::string("comment"))) field_from = 3;
    }
  }
  std::string out =
      id ? fmt::format("{} {}", kind->second, *id) : fmt::format("{}[{}]", *list, *index);
  // False when the item as a whole was refused, or the whole inner comment; the message then
  // follows the item's name directly.
  if (field_from < path.size()) {
    out += ", field ";
    for (std::size_t i = field_from; i < path.size(); ++i) {
      if (const auto* name = std::get_if<std::string>(&path[i])) {
        // A dot goes before a name unless it is the first segment shown. Indexes take none, which
        // is how `labels`, 0, `name` becomes "labels[0].name".
        if (i > field_from) out += '.';
        out += *name;
      } else {
        out += fmt::format("[{}]", std::get<std::size_t>(path[i]));
      }
    }
  }
  return out + ": " + error.message;
}

// ---- Coherence ----------------------------------------------------------------

namespace {

// Ids two or more items share, in ascending byte order.
template <class Item>
std::set<std::string> shared_ids(const std::vector<Item>& items, auto id_of) {
  std::set<std::string> seen;
  std::set<std::string> shared;
  for (const auto& item : items) {
    const std::string& id = id_of(item);
    // `insert` reports false for an id met before. For A, B, A, A the second and third A both land
    // here, but the set keeps one, so `shared` is just A.
    if (!seen.insert(id).second) shared.insert(id);
  }
  return shared;
}

// Gives one fault for each shared id, however many items carry it, and in a stable order because
// the ids come from a sorted set. It needs an item type with an `id` member of its own; comments
// keep theirs one level down and are checked separately in `validate`.
template <class Item>
void check_duplicate_ids(std::vector<std::string>& faults, std::string_view word,
                         const std::vector<Item>& items) {
  for (const auto& id :
       shared_ids(items, [](const Item& item) -> const std::string& { return item.id; })) {
    faults.push_back(fmt::format(
        "two or more {} share the id {}; ids address one item each, so a duplicate makes which "
        "one a lookup returns arbitrary",
        word, id));
  }
}

// For membership tests alone: items sharing an id collapse into one entry, so the size is not a
// count of items.
template <class Item>
std::set<std::string> id_set(const std::vector<Item>& items) {
  std::set<std::string> ids;
  for (const auto& item : items) ids.insert(item.id);
  return ids;
}

// Looks at both ends on their own, so an edge whose `from` and `to` are both unknown gives two
// faults. `held` must be the ids of the level that `word` names.
void check_edge_endpoints(std::vector<std::string>& faults, std::string_view word,
                          const std::vector<api::DependencyEdge>& edges,
                          const std::set<std::string>& held) {
  for (const auto& edge : edges) {
    for (auto [end, endpoint] : {std::pair{"from", &edge.from}, std::pair{"to", &edge.to}}) {
      // A qualified endpoint is passed over before its id is looked up: it points outside this
      // source, so its absence from `held` proves nothing.
      if (endpoint->is_qualified() || held.contains(endpoint->id())) continue;
      faults.push_back(
          fmt::format("a {} dependency edge's `{}` names {}, which this source does "
                      "not hold",
                      word, end, endpoint->id()));
    }
  }
}

}  // namespace

// Gathers faults instead of stopping at the first, so one run tells the user about several
// mistakes; nullopt means none was found. The checks append in a fixed order, which is also the
// order of the text. A duplicate id does not end the run, and the later checks must therefore cope
// with lists that hold one.
std::optional<std::string> InMemoryConfig::validate(const InMemoryConfig& config) {
  std::vector<std::string> faults;
  const CapabilityConfig& declared = config.capabilities;

  check_duplicate_ids(faults, "tasks", config.tasks);
  check_duplicate_ids(faults, "projects", config.projects);
  check_duplicate_ids(faults, "documents", config.documents);
  check_duplicate_ids(faults, "labels", config.labels);

  // Built once and shared by the checks below, which would otherwise search the lists anew for
  // each reference.
  const auto task_ids = id_set(config.tasks);
  const auto project_ids = id_set(config.projects);

  for (const auto& task : config.tasks) {
    // An item filed under no project passes; only a project that is named has to exist. Documents
    // follow the same rule further down.
    if (task.project && !project_ids.contains(*task.project)) {
      faults.push_back(
          fmt::format("task {} is filed under project {}, which this source does "
                      "not hold",
                      task.id, *task.project));
    }
  }
  for (const auto& task : config.tasks) {
    // Any key at all is refused, an empty one included, since the test is for presence and not for
    // content.
    if (!task.key) continue;
    faults.push_back(fmt::format(
        "task {} is configured with the key {}; `key` is the short handle a backend shows "
        "people, and an in-memory source has none of its own — remove it, or configure this "
        "work under a source whose backend issues one",
        task.id, *task.key));
  }
  // The test depends on the declaration: with priorities supported, any value is accepted.
  // `Priority::none` passes either way, because a task that holds no priority does not contradict
  // a source that has none.
  if (declared.priority == api::Support::unsupported) {
    for (const auto& task : config.tasks) {
      if (task.priority == api::Priority::none) continue;
      faults.push_back(fmt::format(
          "task {} is configured with the priority {} under a source that declares it holds "
          "none; set `capabilities.priority: native`, or remove the priority",
          task.id, api::word(task.priority)));
    }
  }
  for (const auto& task : config.tasks) {
    // The two lists are checked by separate calls, so a fault in `delivers` does not hide one in
    // `delivered_by`, and a task can add a fault for each.
    auto delivers = api::check_task_ref_list("delivers", task.id, std::nullopt, task.delivers);
    if (!delivers) faults.push_back(std::move(delivers.error()));
    auto delivered_by =
        api::check_task_ref_list("delivered_by", task.id, std::nullopt, task.delivered_by);
    if (!delivered_by) faults.push_back(std::move(delivered_by.error()));
  }
  for (const auto& document : config.documents) {
    if (document.project && !project_ids.contains(*document.project)) {
      faults.push_back(
          fmt::format("document {} is filed under project {}, which this source "
                      "does not hold",
                      document.id, *document.project));
    }
  }
  // One fault with a count, not one per document, because the remedy is a single setting. The
  // empty test matters: declaring no documents and listing none is consistent and must pass.
  // Comments get the same treatment below.
  if (!config.documents.empty() && declared.documents == api::Support::unsupported) {
    faults.push_back(fmt::format(
        "{} document(s) are configured under a source that declares it has none; set "
        "`capabilities.documents: native`, or remove them — a source declaring no documents is "
        "never asked for one, so these could never be read",
        config.documents.size()));
  }
  for (const auto& held : config.comments) {
    if (task_ids.contains(held.task)) continue;
    faults.push_back(fmt::format("comment {} is on task {}, which this source does not hold",
                                 held.comment.id, held.task));
  }
  // Unlike the other duplicate checks this reports a single id, the least in byte order. If C-2
  // and C-10 are both shared, the text names C-10, since '1' sorts before '2'; C-2 shows up once
  // C-10 has been mended. Ids are compared across the whole source, so two comments on different
  // tasks may not share one either.
  const auto shared_comment_ids = shared_ids(
      config.comments,
      [](const api::HeldComment& held) -> const std::string& { return held.comment.id; });
  if (!shared_comment_ids.empty()) {
    faults.push_back(fmt::format(
        "two or more comments share the id {}; a comment id addresses one comment, so a "
        "duplicate makes which one an edit or a delete reaches arbitrary",
        *shared_comment_ids.begin()));
  }
  if (!config.comments.empty() && declared.comments == api::Support::unsupported) {
    faults.push_back(fmt::format(
        "{} comment(s) are configured under a source that declares its tasks have none; set "
        "`capabilities.comments: native`, or remove them — a source declaring no comments is "
        "never asked for one, so these could never be read",
        config.comments.size()));
  }
  // Each graph is checked against the ids of its own level, so the pairing of word, edges and id
  // set has to stay as it is in both calls.
  check_edge_endpoints(faults, "task", config.task_dependencies, task_ids);
  check_edge_endpoints(faults, "project", config.project_dependencies, project_ids);

  if (faults.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(faults, "; "));
}

// ---- Schema ---------------------------------------------------------------------

namespace {

// Refers to the element type instead of spelling it out in place, so that one definition can serve
// several lists.
js::Shape list_of(js::TypeDef type) {
  return js::array(js::ref(std::move(type)));
}

// The field names must match those in the reader of `CapabilityConfig`, and the descriptions are
// published text, not comments: editing one changes the schema that users see. The `minimum` of 1
// on `max_page_size` states the rule that `non_zero_page_size` enforces when reading, so the two
// have to change together.
js::TypeDef capability_config_schema() {
  return {
      "CapabilityConfig", [] {
        const auto support = [] { return js::ref(api::support_schema()); };
        const auto dependency = [] { return js::ref(api::dependency_support_schema()); };
        return js::record(
                   "The declared capability block, mirroring [`Capabilities`] field for "
                   "field.\n\nIt is what lets the engine's compensation, and its emulated "
                   "reverse-dependency scan in particular, be exercised against two sources "
                   "whose capabilities differ — which is why capability is configuration "
                   "here and not a constant.")
            .closed()
            .defaulted("projects", support(), "Whether this source has projects.", "native")
            .defaulted("documents", support(),
                       "Whether this source has documents at all.\n\nUnlike every other "
                       "[`Support`] here this is not a predicate: it says what the source "
                       "holds. The engine reads it once, at the handshake, and a source "
                       "declaring it `unsupported` is never asked for a document rather "
                       "than answering an empty page. So it defaults to `unsupported`, and "
                       "[`InMemoryConfig::validate`] refuses documents listed under a source "
                       "that declares it has none.",
                       "unsupported")
            .defaulted("comments", support(),
                       "Whether this source's tasks have comments at all.\n\nNot a "
                       "predicate, for the reason `documents` is not: a source declaring it "
                       "`unsupported` is never sent a comment call. It defaults to "
                       "`unsupported`, so a source has comments only when a configuration "
                       "asks for them; whether comments can be added, edited and removed is "
                       "`writes`.",
                       "unsupported")
            .defaulted("assets", support(),
                       "Whether this source stores the image assets its tasks' and "
                       "documents' content\nreferences.\n\nNot a predicate. It defaults to "
                       "`unsupported`, so a source configured without it never heard of "
                       "assets and refuses a copy carrying one. Declared `native`, the "
                       "source holds each record's assets in memory and serves each at an "
                       "`in-memory://` URL naming its SHA-256 and name, so that a copy's "
                       "rewrite of references and its reuse of an unchanged upload can be "
                       "driven in process.",
                       "unsupported")
            .defaulted("priority", support(),
                       "Whether this source's tasks hold a priority at all.\n\nNot a "
                       "predicate. It defaults to `native`, a task held in memory carrying "
                       "whatever priority it was given, and is configurable so that the "
                       "engine's refusal of a priority written to a source holding none can "
                       "be driven end to end; [`InMemoryConfig::validate`] refuses a task "
                       "configured with a priority under a source declaring none.",
                       "native")
            .defaulted("filter_by_priority", support(),
                       "Whether this source keeps only the tasks whose priority a query "
                       "lists, itself.",
                       "native")
            .defaulted("filter_by_comment_activity", support(),
                       "Whether this source keeps only the tasks with a comment created or "
                       "edited at or after\na query's `commented_since`, itself, over the "
                       "comments it holds beside each task.",
                       "native")
            .defaulted("filter_by_metadata", support(),
                       "Whether this source keeps only the tasks holding every metadata "
                       "value a query names,\nitself.",
                       "native")
            .defaulted("filter_by_origin", support(),
                       "Whether this source keeps only the tasks whose copy origin is the "
                       "one a query names,\nitself.",
                       "native")
            .defaulted("orphan_tasks", support(),
                       "Whether this source can select tasks belonging to no project.", "native")
            .defaulted("filter_by_label", support(), "Whether this source filters by label itself.",
                       "native")
            .defaulted("filter_by_status", support(),
                       "Whether this source filters by status itself.", "native")
            .defaulted("search_title", support(), "Whether this source searches titles itself.",
                       "native")
            .defaulted("search_content", support(), "Whether this source searches bodies itself.",
                       "native")
            .defaulted("task_dependencies", dependency(),
                       "How far this source walks task dependencies.", "both-directions")
            .defaulted("project_dependencies", dependency(),
                       "How far this source walks project dependencies.", "both-directions")
            .defaulted("max_page_size", js::literal({{"type", "integer"}, {"format", "uint32"}}),
                       "The largest page this source will serve.\n\nHeld as a non-zero value "
                       "rather than a plain one tested afterwards: a source that serves no "
                       "rows cannot be paged, and silently reading a zero as one would hide a "
                       "typo in a configuration file. Every way of building the value refuses "
                       "a zero; the contract's own [`Capabilities::max_page_size`] is a plain "
                       "unsigned 32-bit value this widens into. It is read so that the "
                       "refusal names the field, which a generic non-zero reading would not.",
                       100, {{"minimum", 1}})
            .defaulted("writes", js::ref(api::write_support_schema()),
                       "Whether this source can be written through at all.\n\nConfigurable "
                       "because the one destination a copy refuses is a source with no write "
                       "side, and that refusal can only be driven end to end against a "
                       "source whose write side a document can take away. It defaults to "
                       "`supported`, so an ordinary in-memory source is a destination without "
                       "saying so.",
                       "supported")
            .defaulted("unwritable_metadata_keys", js::array(js::text()),
                       "Metadata keys this source cannot carry, and refuses a write "
                       "naming.\n\nEmpty by default, the source holding arbitrary JSON under "
                       "any key; configurable so that a destination which cannot carry a key "
                       "can be shown to refuse, naming the keys, rather than drop it "
                       "silently.",
                       nlohmann::json::array())
            .defaulted("uncreatable_titles", js::array(js::text()),
                       "Titles this source refuses to *create*, naming the title in the "
                       "refusal.\n\nEmpty by default; configurable so that a copy that must "
                       "be complete or leave the destination as it found it can be driven "
                       "with a destination where one item's creation fails after another's "
                       "has landed. It reaches creates alone.",
                       nlohmann::json::array())
            .defaulted("half_written_titles", js::array(js::text()),
                       "Titles this source applies and *then* refuses, on an update.\n\nEmpty "
                       "by default. A destination's own write is several calls and a failing "
                       "one leaves the earlier ones applied, which only the engine's copy "
                       "journal can put back. It reaches updates alone, "
                       "`uncreatable_titles` being the half for creates.",
                       nlohmann::json::array())
            .defaulted("undeletable_ids", list_of(api::native_id_schema()),
                       "Ids this source refuses to *remove*, naming the id in the "
                       "refusal.\n\nEmpty by default. A copy that cannot finish undoes its "
                       "own writes, and a destination that will not take one of them back "
                       "leaves work the copy owes the user the name of.",
                       nlohmann::json::array());
      }};
}

// Both members are required. The nesting shown here is what `describe_config_refusal` unwraps when
// it looks for a comment's id, so renaming `comment` means changing that function as well.
js::TypeDef held_comment_schema() {
  return {"HeldComment", [] {
            return js::record(
                       "One comment, and the task it is on.\n\nTwo members rather than the "
                       "task's id folded into the comment: a [`Comment`] is the contract's own "
                       "shape, spelled exactly as the plug-in protocol carries it, and the task "
                       "it belongs to is where this source keeps it rather than part of what it "
                       "says.")
                .closed()
                .required("task", js::ref(api::native_id_schema()), "The task this comment is on.")
                .required("comment", js::ref(api::comment_schema()), "The comment itself.");
          }};
}

js::TypeDef in_memory_config_type() {
  return {
      "InMemoryConfig", [] {
        // An empty array and not a JSON null, so that the default published for a list has the
        // type the list itself has.
        const auto none = nlohmann::json::array();
        return js::record("Everything an in-memory source serves, plus what it claims it can do.")
            .closed()
            .defaulted("capabilities", js::ref(capability_config_schema()),
                       "What this source declares — including its [`DependencySupport`], so "
                       "two\nsources over the same graph can differ deliberately.",
                       std::nullopt)
            .defaulted("tasks", list_of(api::task_schema()), "The tasks this source serves.", none)
            .defaulted("projects", list_of(api::project_schema()),
                       "The projects this source serves.", none)
            .defaulted("documents", list_of(api::document_schema()),
                       "The documents this source serves.\n\nRead only when "
                       "[`CapabilityConfig::documents`] declares documents at all: a "
                       "document listed under a source declaring none is refused by "
                       "[`InMemoryConfig::validate`] rather than held where nothing may ask "
                       "for it.",
                       none)
            .defaulted("comments", list_of(held_comment_schema()),
                       "The comments this source's tasks start with, each beside the task "
                       "it is on, in the\norder they were written.\n\nRead only when "
                       "[`CapabilityConfig::comments`] declares comments: a comment listed "
                       "under a source declaring none is refused by "
                       "[`InMemoryConfig::validate`] rather than held where nothing may ask "
                       "for it.",
                       std::nullopt)
            .defaulted("labels", list_of(api::label_schema()), "Every label this source knows.",
                       none)
            .defaulted("task_dependencies", list_of(api::dependency_edge_schema()),
                       "Forward task dependency edges: `from` depends on `to`.\n\nAn "
                       "endpoint written as a bare id is a task of this source; the expanded "
                       "`{\"id\": ..., \"kind\": ...}` form is what names another level or "
                       "another source.",
                       none)
            .defaulted("project_dependencies", list_of(api::dependency_edge_schema()),
                       "Forward project dependency edges: `from` depends on `to`.\n\nA bare "
                       "id here is a project of this source: the shorthand takes its level "
                       "from the field it is written under, exactly as a local Markdown "
                       "document's `depends_on` takes its level from the document.",
                       none);
      }};
}

}  // namespace

// Describes the shape of a configuration but not the agreement between its records. A task filed
// under a project that is not listed fits the schema and is still refused by `validate`, so
// passing a schema check does not replace that call.
nlohmann::json in_memory_config_schema() {
  return js::root_schema(in_memory_config_type());
}

}  // namespace veltrax::in_memory
