// The published schemas of the engine's reports: the project graph, the
// machine form of a failed command, and what the single-item verbs answer.
#include "platform/json_schema/builder.hpp"
#include "veltrax-core/cache/report.hpp"
#include "veltrax-core/engine/comment_verbs.hpp"
#include "veltrax-core/engine/copy/records.hpp"
#include "veltrax-core/engine/details.hpp"
#include "veltrax-core/engine/field_writes.hpp"
#include "veltrax-core/engine/graph.hpp"
#include "veltrax-core/engine/helpers.hpp"
#include "veltrax-core/engine/result.hpp"
#include "veltrax-core/engine/update.hpp"
#include "veltrax-core/failure.hpp"
#include "veltrax-plugin-api/asset_json.hpp"
#include "veltrax-plugin-api/comment_json.hpp"
#include "veltrax-plugin-api/id_schema.hpp"
#include "veltrax-plugin-api/update.hpp"
#include "veltrax-plugin-api/work_schema.hpp"

namespace veltrax::core {

namespace js = platform::json_schema;

// ---- Project graph --------------------------------------------------------------

js::TypeDef graph_direction_schema() {
  // The published name and the function that builds the shape are handed over together as one
  // TypeDef, and the definitions below follow the same pattern. Another shape points at this one
  // by calling the function inside `js::ref`, as `project_graph_schema` does for `direction`, so
  // the name is spelled in one place.
  return {"GraphDirection", [] {
            // `auto` has no word here, so it has to be settled as `td` or `lr` before a graph is
            // written. A further layout would need its own word in this list before any document
            // could carry it.
            return js::words("Which way a graph is laid out: top to bottom, or left to right.")
                .word("td", "Top to bottom: Mermaid's `flowchart TD`.")
                .word("lr", "Left to right: Mermaid's `flowchart LR`.");
          }};
}

// Kept apart from `api::metadata_key_schema`, which `metadata_set_schema` uses for a key that was
// written. Pointing `group_by` at that type instead would shut out the undotted keys a read may
// group by.
js::TypeDef group_key_schema() {
  return {"GroupKey", [] {
            // `minLength` puts the rule against an empty key into the schema itself: `""` has
            // length 0 and fails, while `unit` and `team.unit` both pass. No pattern is given, so
            // a dot stays optional.
            return js::newtype(
                js::text(),
                "The task metadata key that `project graph --group-by` groups by: any key a "
                "record may hold, and never the empty string, which names none.\n\nNot a "
                "`MetadataKey`: that is what a write may name, which keeps out this product's "
                "own namespace and a key with no dot. A read groups by whatever a task holds, so "
                "the undotted `unit` key of a Markdown folder's front matter is as good a key as "
                "a dotted key such as `team.unit`.",
                {{"minLength", 1}});
          }};
}

// Several members state related facts and have to agree. The project's second task is `n2`, with
// `external` false and possibly a group. The first task outside it is `x1`, with `external` true
// and `group` null; if its source does not hold it, `missing` is true as well and `title` is `""`.
js::TypeDef graph_node_schema() {
  return {"GraphNode", [] {
            // A node carries two identifiers with different reach. `key` is a number within one
            // graph, so the same task can get another key when the graph changes, while `id` is
            // what `GraphEdge` names. A reader joins edges to nodes through `id`, not `key`.
            return js::record("One node of a `ProjectGraph`: one task.")
                .required("key", js::text(),
                          "The Mermaid form's node id: `n<k>` for the project's own tasks and "
                          "`x<k>` for a task outside it, each counted from 1.")
                .required("id", js::ref(global_id_schema()), "The task's qualified id.")
                .required("title", js::text(),
                          "The task's title, exactly as its source reports it — unescaped and "
                          "unaltered.")
                .required("external", js::boolean(),
                          "Whether the task is outside the project: true exactly for the "
                          "`x<k>` nodes.")
                .optional("group", js::text(),
                          "The task's group under `group_by`, or `null`: for a task with none, "
                          "for every external task, and for every task when no key was given.")
                .required("missing", js::boolean(),
                          "Whether an edge names this task but its source does not hold it (its "
                          "file deleted by hand, say): such a node is external, its `title` "
                          "empty, and the rest of the graph is drawn as it stands.");
          }};
}

// The ends run opposite to `QualifiedEdge` in result.hpp, where `from` depends on `to`. If ENG-2
// depends on ENG-1, the qualified edge goes from ENG-2 to ENG-1 and the graph edge from ENG-1 to
// ENG-2. Code that turns one into the other has to swap the ends.
js::TypeDef graph_edge_schema() {
  return {"GraphEdge", [] {
            // For `related`, the ends follow from position and not from who declared the relation.
            // Two project tasks at positions 2 and 5 that both hold it give one edge, from 2 to 5.
            // With an outside task, that task is `from` even though it stands after the project's
            // tasks in `nodes`.
            return js::record(
                       "One edge of a `ProjectGraph`, pointing from the task depended on to the "
                       "task that depends on it.\n\nA `related` edge claims no order: `to` is a "
                       "project task that holds the relation and `from` the task at its other "
                       "end (of two project tasks, the one earlier in `nodes`); a relation held "
                       "by both its tasks is one edge.")
                .required("from", js::ref(global_id_schema()),
                          "The prerequisite: the task that has to finish first.")
                .required("to", js::ref(global_id_schema()),
                          "The dependent: the project task that waits on it.")
                .required("kind", js::ref(api::dependency_kind_schema()),
                          "What the edge means: `blocks` orders the two tasks, `related` only "
                          "relates them.");
          }};
}

// `schema_version` is typed only as an unsigned integer; its present value, 1, is stated in the
// description and not enforced by the schema. A change of version therefore has to be made in this
// text as well as where the document is written.
js::TypeDef project_graph_schema() {
  return {"ProjectGraph", [] {
            // The edge order compares three things in turn. For nodes at positions 1, 2 and 3 it
            // gives 1 to 2 `blocks`, 1 to 2 `related`, 1 to 3 `blocks`, then 2 to 3 `blocks`: the
            // prerequisite decides first, the dependent second, and the kind only between edges
            // with the same two ends.
            return js::record(
                       "One project's dependency graph, laid out: the document `project graph "
                       "--format json` prints, and everything its Mermaid form is drawn "
                       "from.\n\nBuilt by the engine's `project_graph` operation alone, so every "
                       "edge names a node the graph holds, an `n` node is never external and an "
                       "`x` node never has a group: nothing outside the engine's graph code can "
                       "put one together any other way.")
                .required("schema_version", js::uint32(),
                          "The version of this document's shape, which is 1.")
                .required("project", js::ref(global_id_schema()),
                          "The project whose tasks these are.")
                .required("direction", js::ref(graph_direction_schema()),
                          "The direction the graph is laid out in, with `auto` already resolved.")
                .optional("group_by", js::ref(group_key_schema()),
                          "The `--group-by` key, or `null` when none was given.")
                .required("nodes", js::array(js::ref(graph_node_schema())),
                          "Every task of the project in topological order, then every task "
                          "outside it that one of them depends on, ordered by title and then by "
                          "qualified id.")
                .required("edges", js::array(js::ref(graph_edge_schema())),
                          "Every dependency, ordered by its prerequisite's position, then its "
                          "dependent's, then `blocks` before `related`. Only `blocks` edges order "
                          "`nodes`.");
          }};
}

// ---- Failures -------------------------------------------------------------------

js::TypeDef failure_schema() {
  // The shape is made in two stages: a record describes the members, then an outer shape edits
  // what that record renders. The second stage is needed because a member declared `optional` may
  // be null but is also left out of `required`, and here it must be nullable yet present.
  return {"Failure", [] {
            // `class` is a closed pair of words, the same two that `failure_class_of` chooses
            // between for a source error. `kind` stays open text because two vocabularies meet in
            // it, the source errors' kinds and this product's own failure names, so a caller
            // deciding whether to retry should look at `class`.
            js::Record members =
                js::record(
                    "Why one command failed.\n\nEvery member is always written, `source` and "
                    "`retry_after_seconds` as `null` when they have nothing to say, so that a "
                    "caller reads a fixed shape.")
                    .required("class", js::ref(failure_class_schema()),
                              "Whether repeating the request unchanged could change the answer.")
                    .required("kind", js::text(),
                              "What failed: the causing source error's own `kind` when a source "
                              "caused it, and otherwise this product's kebab-case name for the "
                              "failure, such as `no-such-item`.")
                    .optional("source", js::ref(api::source_name_schema()),
                              "The configured source the failure came from, or `null` when none "
                              "did.")
                    .required("message", js::text(),
                              "What the command reported on standard error, without its "
                              "`veltrax: ` prefix.")
                    .optional("retry_after_seconds", js::uint64(),
                              "How many seconds a rate limit asked the caller to wait, or `null` "
                              "when it named no wait.");
            // A fixed shape: the nullable members must be present too, so every
            // member is required, in name order.
            return js::Shape([members](js::Generator& gen) {
              // `members` is captured by copy because the returned shape outlives this function's
              // local; a reference would dangle once the generator ran it. The render yields the
              // ordinary record form, with only `class`, `kind` and `message` required.
              js::json schema = js::Shape(members).render(gen);
              js::json names = js::json::array();
              // The names come from the rendered properties and not from a list kept by hand, so a
              // member added to the record above becomes required without a second edit. At
              // present this collects `class`, `kind`, `message`, `retry_after_seconds` and
              // `source`.
              for (const auto& [name, member] : schema["properties"].items()) {
                names.push_back(name);
              }
              // Assigning replaces the record's own list. Appending would name `class`, `kind` and
              // `message` twice, and JSON Schema wants the entries of `required` to be unique. The
              // member types are untouched, so `"source": null` is valid while leaving `source`
              // out is not.
              schema["required"] = std::move(names);
              return schema;
            });
          }};
}

js::TypeDef failure_document_schema() {
  return {"FailureDocument", [] {
            // The expected-write members are flattened in directly here, while the write answers
            // below get theirs through `with_expected_write_members`. Flattening sets them beside
            // `failure` and not under a key of their own.
            return js::record(
                       "The document a command writes to standard output when it exits `1` "
                       "under machine output: one object whose single member is the "
                       "`Failure`.\n\nAn object around the failure rather than the failure "
                       "itself, so that a reader can tell this document from every answer "
                       "document by its one key before reading anything else.")
                .required("failure", js::ref(failure_schema()), "Why the command failed.")
                .flatten(expected_write_schema());
          }};
}

// ---- Single-item write reports --------------------------------------------------

js::TypeDef task_priority_set_schema() {
  // `with_expected_write_members` wraps the record so that each write answer declares only what is
  // particular to its verb, and the part about an expected write is kept in one place. `priority`
  // is a value read back, so a caller should take it from here and not assume the one it sent.
  return {"TaskPrioritySet", [] {
            return with_expected_write_members(
                js::record("What `task priority set` answers with.")
                    .required("id", js::ref(global_id_schema()), "The task whose priority was set.")
                    .required("priority", js::ref(api::priority_schema()),
                              "Its priority as its source reads it back after the write."));
          }};
}

// Unlike the priority and status answers, this one does not return the value written. A caller
// that needs the content as the source now holds it has to read the task again.
js::TypeDef task_content_set_schema() {
  return {
      "TaskContentSet", [] {
        return with_expected_write_members(js::record("What `task content set` answers with.")
                                               .required("id", js::ref(global_id_schema()),
                                                         "The task whose content was replaced."));
      }};
}

// `delivered` is required, so a write that delivers nothing still answers with `[]` and a reader
// never has to test for the member. `TaskUpdated` uses the same entry type, and a change to
// `delivered_schema` reaches both answers.
js::TypeDef task_status_set_schema() {
  return {"TaskStatusSet", [] {
            return with_expected_write_members(
                js::record("What `task status set` answers with.")
                    .required("id", js::ref(global_id_schema()), "The task whose status was set.")
                    .required("status", js::ref(api::status_schema()),
                              "Its status as its source reads it back.")
                    .required("delivered", js::array(js::ref(delivered_schema())),
                              "One entry per task it delivers, or dropped, that this write "
                              "re-evaluated; empty when it delivers nothing."));
          }};
}

js::TypeDef task_updated_schema() {
  return {"TaskUpdated", [] {
            // This is the one write answer here that passes `false` as the second argument; the
            // others leave it out. A change to what happens without that argument therefore
            // reaches them and not `TaskUpdated`.
            return with_expected_write_members(
                js::record("What `task update` answers with.")
                    .required("id", js::ref(global_id_schema()), "The task updated.")
                    .required("task", js::ref(api::task_schema()),
                              "The task as its source reads it back, with every entry of its "
                              "`delivers` and `delivered_by` qualified.")
                    .required("written", js::set(js::ref(api::updated_field_schema())),
                              "The fields the source actually wrote — empty when nothing "
                              "differed.")
                    .required("delivered", js::array(js::ref(delivered_schema())),
                              "As `set_task_status` reports it: re-evaluated whenever `status` "
                              "or `delivers` was named in the update, empty otherwise.")
                    .optional("spent", js::ref(spent_schema()),
                              "What the source's meter says this call spent, in the same form "
                              "as the `spent` of a `CopyReport`; absent, never zero, when the "
                              "source does not meter its own requests."),
                false);
          }};
}

// One shape serves three verbs, which is why the texts speak of a record and not of a task. `key`
// can use the stricter `MetadataKey` because it names something written, and `value` is
// unrestricted because the source may hold another form than the one it was given.
js::TypeDef metadata_set_schema() {
  return {"MetadataSet", [] {
            return with_expected_write_members(
                js::record("What `task`, `project` and `document metadata set` answer with.")
                    .required("id", js::ref(global_id_schema()),
                              "The record whose metadata key was set.")
                    .required("key", js::ref(api::metadata_key_schema()), "The key that was set.")
                    .required("value", js::any(),
                              "The value the source holds under `key` as it reads the record "
                              "back after the write, which is not always the value it was "
                              "handed.")
                    .optional("location", js::ref(api::location_schema()),
                              "Where the source reports the record to be, left out when it does "
                              "not say."));
          }};
}

// This answers a read, so it takes no expected-write members and carries `cache` instead.
// `comments` is required and `cache` is not: a task without comments gives `[]`, while a source
// that keeps no cache leaves `cache` out.
js::TypeDef comment_list_schema() {
  return {"CommentList", [] {
            return js::record(
                       "Every comment on one task, oldest first: what `task comment list` "
                       "answers with.\n\nAn object rather than a bare list, so that a later "
                       "member (a total, say) is an addition that a reader already written "
                       "against this shape can ignore.")
                .required("comments", js::array(js::ref(api::comment_schema())),
                          "The task's comments in the order they were written. Empty when it "
                          "has none.")
                .optional("cache", js::ref(cache_use_schema()),
                          "How the read used its source's local cache — absent for a source "
                          "keeping none.");
          }};
}

// `deleted` is a native id, the source's own form, where the other write answers name their task
// or record by a qualified `GlobalId`. The answer therefore does not say which task or source the
// comment belonged to, and a caller has to keep that from its request.
js::TypeDef deleted_comment_schema() {
  return {"DeletedComment", [] {
            return with_expected_write_members(
                js::record("What `task comment delete` answers with: the id of the comment it "
                           "removed.")
                    .required("deleted", js::ref(api::native_id_schema()),
                              "The id the comment was removed under, exactly as the comment "
                              "`list` verb reported it."));
          }};
}

// Flattening puts the comment's members at the top level, next to those the wrapper adds. Both
// sets share one object, so a member added to the comment type must not take a name the
// expected-write members already use.
js::TypeDef comment_written_schema() {
  return {"CommentWritten", [] {
            return with_expected_write_members(
                js::record("What `task comment add` and `task comment edit` answer with: the "
                           "comment as its source now holds it (its id and its address among "
                           "it, so that a caller never needs a lookup for either), and what an "
                           "expected write came to.")
                    .flatten(api::comment_schema()));
          }};
}

namespace {

// The members of `TaskDetail` and `DocumentDetail` after the flattened show
// response: the item's image assets.
js::Record with_detail_assets(js::Record detail, const char* item) {
  // A `std::string` is needed because the description is joined with `+`, which cannot add a
  // literal to a `const char*`. The word passed in lands in the published text: `"task"` gives
  // "The image assets the task holds". `ProjectDetail` goes through here too, so the wording has
  // to suit all three items.
  const std::string noun = item;
  return detail.optional(
      "assets", js::array(js::ref(api::asset_schema())),
      "The image assets the " + noun +
          " holds, in the order its content first references them; `[]` for a " + noun +
          " that holds none.\n\n**Absent** for a " + noun +
          " that was not found, and for one whose assets could not be read, the failure then in "
          "the response's `errors`.");
}

}  // namespace

// The members are declared in the order response, `comments`, `assets`, `cache`. The first group
// is flattened from the query response type, so a member added there also appears at the top level
// here and must not clash with the three names added beside it.
js::TypeDef task_detail_schema() {
  return {"TaskDetail", [] {
            js::Record detail =
                js::record(
                    "One task as `task show` reports it: the response every show verb answers "
                    "with, and the task's comments beside it.\n\nThe response is flattened "
                    "rather than nested, so a reader of `task show --json` written before "
                    "comments existed reads exactly the members it read before.")
                    .flatten(query_response_of_qualified_task_schema())
                    .optional("comments", js::array(js::ref(api::comment_schema())),
                              "The task's comments, oldest first, for a source whose tasks have "
                              "comments.\n\n**Absent** rather than empty for a source declaring "
                              "none, for a task that was not found, and for a task whose "
                              "comments could not be read, the last with the failure in the "
                              "response's `errors` (a source refusing the read, such as a "
                              "GitHub draft, which has no comments, included), so that showing "
                              "such a task is a partial answer that says why. An empty list says "
                              "that the source has comments and this task holds none, which is a "
                              "different thing to tell a reader.");
            // The helper takes the record by value and returns it extended, so the local is moved
            // in and the chain carries on from the result. `cache` is added after the call because
            // the document and project details, which share the helper, do not have it.
            return with_detail_assets(std::move(detail), "task")
                .optional("cache", js::ref(cache_use_schema()),
                          "How the read used its source's local cache, spelled out as the "
                          "object whose `served` is `cache` or `remote` and whose `bypassed` is "
                          "`null` or the reason; absent for a source keeping none, and for an id "
                          "naming no configured source.");
          }};
}

// Only `assets` is added to the flattened response; there is no `comments` or `cache` member as in
// `TaskDetail`. The closing `"document"` is the noun used in the description of `assets`, not a
// member name.
js::TypeDef document_detail_schema() {
  return {
      "DocumentDetail", [] {
        return with_detail_assets(
            js::record("One document as `document show` reports it: the response every show verb "
                       "answers with, and the document's image assets beside it.\n\nThe response "
                       "is flattened rather than nested, so a reader of `document show --json` "
                       "written before assets existed reads exactly the members it read before.")
                .flatten(query_response_of_qualified_document_schema()),
            "document");
      }};
}

// Built like `DocumentDetail`, with the project response flattened in. The two differ only in
// their texts, the row type of the response and the noun, so a structural change to one usually
// belongs in the other.
js::TypeDef project_detail_schema() {
  return {
      "ProjectDetail", [] {
        return with_detail_assets(
            js::record("One project as `project show` reports it: the response every show verb "
                       "answers with, and the image files the project keeps beside it (a "
                       "Markdown folder's `projects/<slug>.assets/`).\n\nThe response is "
                       "flattened rather than nested, so a reader of `project show --json` "
                       "written before assets existed reads exactly the members it read before.")
                .flatten(query_response_of_qualified_project_schema()),
            "project");
      }};
}

// Each entry refers to `TaskDetail` itself, so whatever that type gains shows up here unchanged.
// Entries match the request by position: for three ids of which the second is refused, `details`
// still has three entries, and the second explains itself in its `errors`.
js::TypeDef task_details_schema() {
  return {"TaskDetails", [] {
            return js::record(
                       "Several tasks as `task show-many` reports them: one `TaskDetail` per id "
                       "asked for, in the order they were asked for.\n\nAn object rather than a "
                       "bare list, for the reason `CommentList` is one: a later member is an "
                       "addition that a reader already written against this shape can ignore.")
                .required("details", js::array(js::ref(task_detail_schema())),
                          "One detail per id, in request order: the document `task show <ID>` "
                          "answers for that id, except that an id it would refuse outright, or "
                          "answer with nothing, carries why in that detail's own `errors` "
                          "instead, so that it never refuses the others.");
          }};
}

}  // namespace veltrax::core
