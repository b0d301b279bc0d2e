// The published schemas of the query engine's answers: pages of qualified
// rows with their plans and failures, search hits and source listings.
#include "platform/json_schema/builder.hpp"
#include "veltrax-core/engine/result.hpp"
#include "veltrax-plugin-api/capability.hpp"
#include "veltrax-plugin-api/comment_json.hpp"
#include "veltrax-plugin-api/error.hpp"
#include "veltrax-plugin-api/id_schema.hpp"
#include "veltrax-plugin-api/query.hpp"
#include "veltrax-plugin-api/work_schema.hpp"

namespace veltrax::core {

namespace js = platform::json_schema;

namespace {

// Builds the schema for one wrapped item type. The lambda holds its own copy of `item`, because
// the parameter is a reference and the lambda is returned inside the TypeDef and may run after the
// caller's argument is gone. The last string is computed at once from `item.id()`: an item whose
// id is `Task` gives `Qualified<Task>`, which tells apart wrappers that all share the name
// `Qualified`.
js::TypeDef qualified_of(const js::TypeDef& item) {
  return {"Qualified",
          [item] {
            // The item sits under its own member instead of being merged into this record, because
            // items carry an `id` themselves. Native id `7` from source `ops` gives an outer `id`
            // of `ops:7` and leaves the inner one as the source wrote it.
            return js::record(
                       "One item, under the qualified id the engine addresses it by.\n\nA "
                       "plug-in only ever deals in its own native id (`NativeId`); qualifying "
                       "one is the engine's job, so this type is the engine's and a plug-in "
                       "never constructs one.")
                .required("id", js::ref(global_id_schema()),
                          "`<source>:<native>`, the form a user types back at the command line.")
                .required("item", js::ref(item), "The item as its source reported it, unchanged.");
          },
          "Qualified<" + item.id() + ">"};
}

// Works as `qualified_of` does, with the row type copied into the lambda and its id put into the
// last string, so a page of tasks and a page of edges stay distinct types under one shared name.
// The row may be a qualified item, an edge or a search hit; nothing here requires it to come from
// `qualified_of`.
js::TypeDef query_response_of(const js::TypeDef& row) {
  return {"QueryResponse",
          [row] {
            // `next` is the only member that may be absent, and its absence is what ends paging;
            // an empty `items` does not, so a caller must test `next`. The two lists stay present
            // when they are empty. `single_read` relies on this shape: when its source cannot be
            // resolved it fills only the plan and the errors and still answers with a response.
            return js::record("One page of engine output, with the plan that produced it.")
                .required("items", js::array(js::ref(row)),
                          "This page's items, already qualified and merged across sources.")
                .optional("next", js::ref(page_token_schema()),
                          "Where to resume, or no value when every source is exhausted.")
                .required("plan", js::ref(query_plan_schema()),
                          "What each source was asked to do, and what the engine did instead.")
                .required("errors", js::array(js::ref(source_failure_schema())),
                          "Sources that failed. One failure never fails the whole query.");
          },
          "QueryResponse<" + row.id() + ">"};
}

// Whether a configured source could be built, told by the `state` tag. It is local to this file
// and used only by `source_listing_schema`, which flattens it into its own record.
js::TypeDef source_state_schema() {
  return {"SourceState", [] {
            // The tag and the members of both alternatives end up beside the listing's `source`
            // and `kind`, so none of them may take either name. Tagging on `kind`, as `SearchHit`
            // does, would collide there.
            return js::tagged("state", "")
                .alternative("available",
                             js::record("The source built, and declares this.")
                                 .required("capabilities", js::ref(api::capabilities_schema()),
                                           "What it applies itself."))
                .alternative(
                    "unavailable",
                    js::record("The source could not be built at all.")
                        .required("error", js::ref(api::source_error_schema()), "Why not."));
          }};
}

}  // namespace

// The split at the first colon reads `ops:a:b` as source `ops` and native id `a:b`. It follows
// that a source name must not hold a colon: source `a:b` with native id `c` would render as
// `a:b:c` and parse back as source `a`. The type itself is plain text, so the form is stated in
// the description and not as a constraint.
js::TypeDef global_id_schema() {
  return {"GlobalId", [] {
            return js::newtype(js::text(),
                               "One item, qualified by the source it came from.\n\nRendered "
                               "`<source>:<native>` and parsed by splitting on the **first** "
                               "colon, so a native id may contain colons freely.");
          }};
}

js::TypeDef page_token_schema() {
  return {"PageToken", [] {
            // Each byte of the underlying document becomes two hexadecimal digits, so an opening
            // `{"` is written `7b22` and a token is twice as long as its document. The schema
            // promises only text, so a string that satisfies it can still be refused when it is
            // parsed.
            return js::newtype(
                js::text(),
                "The engine's own resume token: one plug-in cursor per source stream, opaque to "
                "the caller exactly as a plug-in's cursor is opaque to the engine.\n\nIt is "
                "rendered as lower-case hexadecimal. That is no obfuscation (what is inside is "
                "not secret) but the one property that a token a person copies off a terminal "
                "needs: it survives a shell. The document underneath holds a plug-in's own "
                "cursor, and a cursor may hold anything, so a token spelled as the raw JSON "
                "would carry quotes, braces and spaces into the next command line; hexadecimal "
                "has no character a shell reads.\n\n## What a token is verified for, and what "
                "not\n\nBoth ways in (parsing a token, and reading one as a JSON value) "
                "establish only structure: the string is hexadecimal, the bytes are this "
                "engine's own resume document, and every state in it is well formed. They do "
                "not, and cannot, establish that this engine wrote it. A token is not a "
                "credential and carries nothing secret; forging one buys a caller nothing they "
                "cannot ask for outright, since every cursor inside is handed back to the "
                "source that issued it and is validated there.\n\nWhat a forged token could do "
                "is name a stream this configuration has no source for, or resume further into "
                "a page than the engine ever pages. Both are refused by the engine where the "
                "token meets the query it resumes, because only the engine knows which sources "
                "are configured and what page ceiling each declares.");
          }};
}

// The vocabulary shared by the four predicate lists of `source_plan_schema`. The words are
// hyphenated while the names of those lists use underscores, and both spellings are part of the
// published form.
js::TypeDef predicate_schema() {
  return {"Predicate", [] {
            // Since each list accepts every word, limits on where a word may appear live only in
            // the descriptions. A plan with `document` under `pushed_down` would fit the schema
            // although the text rules it out, so the code that fills the plans has to keep such
            // rules.
            return js::words("One thing a query can ask of a source.")
                .word("label", "Filter by label name.")
                .word("status", "Filter by status category.")
                .word("priority", "Filter by priority.")
                .word("commented-since",
                      "Filter by comment activity: a comment created or last edited at or after "
                      "an instant.\n\nApplied locally, it costs a read of the source's comments "
                      "for every task the source's other predicates kept, which is what a plan "
                      "that names it under `applied_locally` says.")
                .word("metadata", "Filter by a caller-defined metadata value.")
                .word("origin", "Filter by copy origin: the qualified id an item was copied from.")
                .word("search-title", "Search titles.")
                .word("search-content", "Search bodies.")
                .word("project", "Filter by owning project.")
                .word("document",
                      "Read the source's documents.\n\nNot a filter, and reported only under "
                      "`unavailable`: a source that declares it has no documents contributes no "
                      "document rows, and there is nothing for the engine to narrow. This is the "
                      "same shape `project` takes for a source with no project table.")
                .word("reverse-dependencies", "Walk dependency edges backwards.");
          }};
}

js::TypeDef source_plan_schema() {
  return {"SourcePlan", [] {
            // Called once for each of the four lists, so every member gets an array value of its
            // own while all refer to the same predicate type.
            auto predicates = [] { return js::array(js::ref(predicate_schema())); };
            // All four lists are required, so a caller can read them without testing for presence.
            // If a source filters by label itself and the engine then filters by status in memory,
            // `pushed_down` holds `label`, `applied_locally` holds `status`, and the other two are
            // present and empty.
            return js::record("What one source was asked for, and what happened to each predicate.")
                .required("source", js::ref(api::source_name_schema()),
                          "The configured source this describes.")
                .required("kind", js::text(), "The plugin kind behind it.")
                .required("pushed_down", predicates(),
                          "Predicates the source applied itself.\n\nThe four predicate lists of "
                          "this record (`pushed_down`, `applied_locally`, `emulated`, "
                          "`unavailable`) partition one set of outcomes, and nothing in the type "
                          "says so: a predicate could appear in two of them at once, or in none. "
                          "One list of predicate-and-outcome pairs, or a map keyed by predicate, "
                          "would make that unrepresentable.")
                .required("applied_locally", predicates(),
                          "Predicates the engine applied in memory over a wider result set.")
                .required("emulated", predicates(),
                          "Predicates the engine answered by a bounded scan of the source.")
                .required("unavailable", predicates(),
                          "Predicates neither side could answer, so the result is "
                          "unconstrained.\n\nNever `reverse-dependencies`: a source's dependency "
                          "support has no unsupported value, so a reverse-dependency read is "
                          "answered natively or emulated by the engine's bounded scan, never "
                          "abandoned. The type cannot say so.")
                .required("pages_fetched", js::uint32(),
                          "How many pages the engine pulled from this source to answer.");
          }};
}

// The plan half of a query response. A read of a single item uses the same shape as a list read,
// with one entry for the source that was asked.
js::TypeDef query_plan_schema() {
  return {"QueryPlan", [] {
            return js::record("What the engine did, per source.")
                .required("per_source", js::array(js::ref(source_plan_schema())),
                          "One entry per source the query reached.");
          }};
}

// Lets a caller decide about a retry without understanding the error. On `transient` it may send
// the same request again; on `refused` it has to change something first.
js::TypeDef failure_class_schema() {
  return {"FailureClass", [] {
            return js::words(
                       "Whether repeating a failed request unchanged could change the "
                       "answer.\n\nThe set is closed, because a caller acts on this value alone: "
                       "a third value would be one that every caller written before it silently "
                       "misreads. What the failure was is the `kind` of the `Failure`, which is "
                       "the open half.")
                .word("refused",
                      "The store or a source declined the request; repeating it unchanged "
                      "cannot alter the answer.")
                .word("transient",
                      "The request got no ruling a caller could act on, so the same request may "
                      "succeed later.");
          }};
}

// The element type of a response's `errors`. The class stands beside the error and not inside it,
// because the error type belongs to the plug-in interface and is also used by the `unavailable`
// state of a listing, which gives no class.
js::TypeDef source_failure_schema() {
  return {"SourceFailure", [] {
            return js::record(
                       "One source's failure, kept beside the results the other sources "
                       "returned.")
                .required("source", js::ref(api::source_name_schema()), "The source that failed.")
                .required("error", js::ref(api::source_error_schema()), "Why.")
                .required("class", js::ref(failure_class_schema()),
                          "Whether repeating the request unchanged could change this source's "
                          "answer.");
          }};
}

// Called for both the task response and the task hits of a search. Each call builds a new TypeDef,
// but from the same name and id string, so both places describe the same type.
js::TypeDef qualified_task_schema() {
  return qualified_of(api::task_schema());
}
js::TypeDef qualified_project_schema() {
  return qualified_of(api::project_schema());
}
// Documents and labels are wrapped like tasks and projects, but `search_hit_schema` has no
// alternative for them; here they appear only as rows of their own responses.
js::TypeDef qualified_document_schema() {
  return qualified_of(api::document_schema());
}
js::TypeDef qualified_label_schema() {
  return qualified_of(api::label_schema());
}

// One end of an edge. A qualified id holds only a source and a native id, so the `kind` is needed
// to say which sort of item it names. There is no `item` member, since the far end of an edge is
// reported without being fetched.
js::TypeDef qualified_endpoint_schema() {
  return {"QualifiedEndpoint", [] {
            return js::record("One typed, qualified endpoint in an engine dependency response.")
                .required("id", js::ref(global_id_schema()),
                          "`<source>:<native>`, preserved when a plug-in reports another source.")
                .required("kind", js::ref(api::item_kind_schema()),
                          "Whether this endpoint names a task or project.");
          }};
}

// If `ops:2` cannot start until `ops:1` is finished, `from` is `ops:2` and `to` is `ops:1`. That
// holds whether the caller asked what `ops:2` depends on or what depends on `ops:1`.
js::TypeDef qualified_edge_schema() {
  return {"QualifiedEdge", [] {
            // The edge has no id of its own, so it is used as a response row directly, without the
            // `Qualified` wrapper. Its `kind` is a dependency kind, a different vocabulary from
            // the item `kind` inside each endpoint.
            return js::record(
                       "One dependency edge with both ends qualified.\n\nAn end may belong to "
                       "another source: the near plug-in owns that qualified far id, and the "
                       "engine reports it without resolving or fetching the far source, so it "
                       "holds no index.")
                .required("from", js::ref(qualified_endpoint_schema()),
                          "The item the edge starts at, and the one that **depends on** the "
                          "other.\n\nThe direction a caller asked in says which end they named, "
                          "not which end the edge starts at: a forward read and the matching "
                          "reverse read report the same edge.")
                .required("to", js::ref(qualified_endpoint_schema()),
                          "The item the edge points at, and the one that must finish first.")
                .required("kind", js::ref(api::dependency_kind_schema()), "What the edge means.");
          }};
}

// One row of a search page. The tag is carried by each row because a search over `both` can put
// tasks and projects on the same page, and a reader must look at it before reading the rest.
js::TypeDef search_hit_schema() {
  return {"SearchHit", [] {
            return js::tagged("kind", "One hit of a search that may cross entities.")
                .wrapped("task", js::ref(qualified_task_schema()), "A task matched.")
                .wrapped("project", js::ref(qualified_project_schema()), "A project matched.");
          }};
}

// The words are plural here and singular in the `SearchHit` tag: a search over `tasks` yields hits
// tagged `task`. Code that compares the two has to map between them.
js::TypeDef search_kind_schema() {
  return {"SearchKind", [] {
            return js::words("Which entities a search covers.")
                .word("tasks", "Tasks only.")
                .word("projects", "Projects only.")
                .word("both", "Both, interleaved.");
          }};
}

js::TypeDef source_listing_schema() {
  return {"SourceListing", [] {
            // `source` and `kind` are required whatever the state, so a source that could not be
            // built is still listed with both. Flattening puts the state in the same object: a
            // working source has `source`, `kind`, `state` and `capabilities` side by side, and a
            // broken one has `error` in place of `capabilities`.
            return js::record("What one configured source is, as `sources list` reports it.")
                .required("source", js::ref(api::source_name_schema()),
                          "The name the configuration gave it.")
                .required("kind", js::text(),
                          "The plugin kind behind it.\n\nA plain string because the vocabulary "
                          "is open, not for want of thought: this is the kind a source reports, "
                          "and a plug-in hosted in a child process reports one arriving over the "
                          "wire from a program this system never compiled. No enumeration fixed "
                          "at build time can hold that, and a dedicated string type would only "
                          "move where an unrelated value is accepted.")
                .flatten(source_state_schema());
          }};
}

// The listing is a bare array, with no surrounding record for a plan or errors. A source that
// failed to build therefore shows up as an ordinary element whose state is `unavailable`.
js::TypeDef source_listings_schema() {
  return {"Array_of_SourceListing", [] { return js::array(js::ref(source_listing_schema())); }};
}

// Composes the two helpers, with the wrapped task as the row. `get_task_read` answers in this
// shape too, with at most one item.
js::TypeDef query_response_of_qualified_task_schema() {
  return query_response_of(qualified_task_schema());
}
// Also the shape of `get_project_read`. That read asks the source to confirm a missing project, so
// an empty `items` may come with an entry in `errors` that says why.
js::TypeDef query_response_of_qualified_project_schema() {
  return query_response_of(qualified_project_schema());
}
js::TypeDef query_response_of_qualified_document_schema() {
  return query_response_of(qualified_document_schema());
}
js::TypeDef query_response_of_qualified_label_schema() {
  return query_response_of(qualified_label_schema());
}
// The rows are the edges themselves, so a reader finds `from` and `to` directly in each element of
// `items`, not under an `item` member.
js::TypeDef query_response_of_qualified_edge_schema() {
  return query_response_of(qualified_edge_schema());
}
// The rows are tagged hits, so this one response type serves all three values of `SearchKind`.
js::TypeDef query_response_of_search_hit_schema() {
  return query_response_of(search_hit_schema());
}

}  // namespace veltrax::core
