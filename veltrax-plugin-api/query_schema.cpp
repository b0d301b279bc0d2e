// JSON Schemas of the query and page records, describing what the readers
// accept: a member the readers treat as optional or defaulted is not required.
#include "platform/json_schema/builder.hpp"
#include "veltrax-plugin-api/comment_json.hpp"
#include "veltrax-plugin-api/id_schema.hpp"
#include "veltrax-plugin-api/query.hpp"
#include "veltrax-plugin-api/work_schema.hpp"

namespace veltrax::api {

namespace js = platform::json_schema;

// Each schema function returns a name together with a function that builds the shape. Types a
// shape refers to are named inside that function through `js::ref`, so their definitions are not
// repeated in each user.
js::TypeDef text_fields_schema() {
  return {"TextFields", [] {
            // These spellings must equal those in `kTextFieldsWords`, which the writer and the
            // reader use. A word added there has to be added here by hand.
            return js::words("Which fields a [`TextQuery`] searches.")
                .word("title", "Titles only.")
                .word("content", "Bodies only.")
                .word("title-or-content", "Either one matching is a match.");
          }};
}

js::TypeDef text_query_schema() {
  // Both members are required, as in the reader, even though the C++ struct gives `fields` a
  // default.
  return {"TextQuery", [] {
            return js::record("A free-text search and the fields it searches.")
                .required("terms", js::text(), "What the user typed.")
                .required("fields", js::ref(text_fields_schema()), "Where to look for it.");
          }};
}

js::TypeDef label_filter_schema() {
  // Required means present, not filled: {"any_of": [], "all_of": [], "none_of": []} is a complete
  // filter, and `label_filter_matches` passes every item for it.
  return {"LabelFilter", [] {
            return js::record(
                       "Label membership, by **name** rather than by id.\n\nA label id is per "
                       "source, while a user filtering across sources types a word, so names are "
                       "compared without regard to case: both sides are lower-cased by the full "
                       "Unicode mapping and then compared exactly, with no trimming.")
                .required("any_of", js::array(js::text()),
                          "Keep an item carrying at least one of these.")
                .required("all_of", js::array(js::text()), "Keep an item carrying all of these.")
                .required("none_of", js::array(js::text()), "Drop an item carrying any of these.");
          }};
}

js::TypeDef project_filter_schema() {
  return {
      "ProjectFilter", [] {
        // The alternatives are the three forms the writer gives: two constant strings and an
        // object with the single member `is`. Closing the record keeps other members out of that
        // object, so it can name nothing but the project.
        return js::one_of(
            "Which project a task must belong to.",
            {js::literal({{"type", "string"}, {"const", "any"}, {"description", "No constraint."}}),
             js::literal({{"type", "string"},
                          {"const", "orphans"},
                          {"description", "Only tasks belonging to no project."}}),
             js::record("Only tasks belonging to this project.")
                 .closed()
                 .required("is", js::ref(native_id_schema()), "")});
      }};
}

js::TypeDef metadata_match_schema() {
  return {"MetadataMatch", [] {
            // `path` is defaulted to an empty array because the writer leaves it out when empty:
            // {"key": "a.b", "value": "x"} is complete and looks at the top-level value. The rule
            // that `key` and each segment are non-empty stands here only as description;
            // `MetadataMatch::make` is what enforces it, also for matches that are read.
            return js::record(
                       "One caller-defined metadata value a task must hold.\n\nThe value is looked "
                       "up under the top-level metadata entry named exactly `key` (dots and all: "
                       "it is one key, not a path), then down the nested object members `path` "
                       "names; it must be a JSON string equal to `value` byte for byte. A number, "
                       "boolean, null, array or object there never matches. `key` and every "
                       "segment of `path` are non-empty; an empty one is refused when the match "
                       "is made or read.")
                .required("key", js::text(), "The top-level metadata key.")
                .defaulted("path", js::array(js::text()),
                           "Nested object keys under [`key`](Self::key), outermost first. Empty "
                           "names the\ntop-level value itself.",
                           js::json::array())
                .required("value", js::text(), "The string the value there must equal.");
          }};
}

js::TypeDef cursor_schema() {
  return {"Cursor", [] {
            // A newtype, because the JSON form is the string itself; `text` is a member only on
            // the C++ side.
            return js::newtype(js::text(),
                               "A plugin-defined resume token. The engine stores and returns one; "
                               "it never\ninterprets one.");
          }};
}

namespace {

// Adds the two filters that the task, project and document queries share. The caller passes in a
// record holding only its description and chains its own members onto the result, so `text` and
// `labels` come first, as they do in the readers. A change here reaches all three schemas and
// needs the same change in all three readers and writers.
js::Record with_common_filters(js::Record record) {
  // `text` is optional since the readers take it so, while `labels` has to be there even when its
  // lists are empty.
  return record
      .optional("text", js::ref(text_query_schema()),
                "Free-text search, when the caller asked for one.")
      .required("labels", js::ref(label_filter_schema()), "Label membership.");
}

// Used by the task and project queries, which hold the same list of categories; the document query
// has none.
js::Shape statuses() {
  return js::array(js::ref(status_category_schema()));
}

// Shared by the same two queries, so that their wording stays alike.
constexpr const char* kStatusesDescription = "Status categories to keep. Empty means unfiltered.";

}  // namespace

js::TypeDef task_query_schema() {
  return {"TaskQuery", [] {
            // The members follow the order of the reader's chain. The two lists left out while
            // empty are defaulted to an empty array, which already means unfiltered;
            // `commented_since` and `origin` have no such neutral value and are optional instead.
            // An object with only `labels`, `statuses` and `project` is therefore a complete
            // query, which is also what a writer that knows none of the later members produces.
            return with_common_filters(
                       js::record("A filter over a source's tasks.\n\nEvery field narrows; an "
                                  "empty or `None` field means unfiltered."))
                .required("statuses", statuses(), kStatusesDescription)
                .required("project", js::ref(project_filter_schema()),
                          "Which project the task belongs to.")
                .defaulted("priorities", js::array(js::ref(priority_schema())),
                           "Priorities to keep: a task matches when its priority is any one of "
                           "these.\n\nEmpty means unfiltered. Left out of the written form while "
                           "empty, and read as empty when absent, so a plugin written before it "
                           "existed reads the query it always read; a source that does not "
                           "declare `filter_by_priority` is never handed a non-empty list.",
                           js::json::array())
                .optional("commented_since", js::text(),
                          "Comment activity to keep: a task matches when **at least one of its "
                          "comments** was\ncreated, or last edited, at or after this instant.\n\n"
                          "A task with no comments never matches, and a deleted comment is not a "
                          "match. `None` means unfiltered. RFC 3339 text on the wire; left out "
                          "of the written form while absent and read as absent when missing.",
                          {{"format", "date-time"}})
                .defaulted("metadata", js::array(js::ref(metadata_match_schema())),
                           "Caller-defined metadata values to keep: a task matches when "
                           "**every** one of these\nholds of its metadata.\n\nEmpty means "
                           "unfiltered. Left out of the written form while empty and read as "
                           "empty when absent; a source that does not declare "
                           "`filter_by_metadata` is never handed a non-empty list.",
                           js::json::array())
                .optional("origin", js::text(),
                          "The copy origin to keep: a task matches when its `veltrax.origin` "
                          "metadata entry is a string equal to this, byte for byte.\n\n`None` "
                          "means unfiltered. The text is compared as it stands and never taken "
                          "apart as a qualified id. Left out of the written form while absent and "
                          "read as absent when missing.");
          }};
}

js::TypeDef project_query_schema() {
  return {"ProjectQuery", [] {
            // `statuses` is required but may be an empty list, which leaves projects of every
            // status in.
            return with_common_filters(js::record("A filter over a source's projects."))
                .required("statuses", statuses(), kStatusesDescription);
          }};
}

js::TypeDef document_query_schema() {
  return {"DocumentQuery", [] {
            // Takes a project filter where the project query takes statuses. It refers to the same
            // `ProjectFilter` schema as the task query, so a change to that filter affects both.
            return with_common_filters(
                       js::record("A filter over a source's documents.\n\nIt has no statuses: a "
                                  "document is not work and carries no status, so a status "
                                  "filter has nothing to compare against."))
                .required("project", js::ref(project_filter_schema()),
                          "Which project the document lives in.");
          }};
}

js::TypeDef page_request_schema() {
  return {"PageRequest", [] {
            // `cursor` is optional because the first request of a walk has nothing to resume from.
            // The lower bound of 1 on `limit` is given here only in words; the reader enforces it
            // and answers 0 with `kZeroLimitText`. Callers should not take a short page as the end
            // of the walk, since a source may return fewer rows than asked; only a missing `next`
            // says so.
            return js::record("One step of a walk through a result set.")
                .optional("cursor", js::ref(cursor_schema()),
                          "Where to resume, or `None` to start at the beginning.")
                .required("limit", js::uint32(),
                          "The most items to return, at least 1. A source may return fewer, "
                          "never more.");
          }};
}

namespace {

// Every page is named `Page`; its row type tells the instances apart.
js::TypeDef page_schema(const js::TypeDef& item) {
  // The third argument is the identity that keeps the instances apart, since the name is the same
  // for all: an item whose id is "Task" gives "Page<Task>". `item` is captured by copy because the
  // callers below pass a temporary, which is gone once they return, while the function that builds
  // the shape may still be called later.
  return {"Page",
          [item] {
            // Matches the `Page` reader: `items` is required, even for a page with no rows, and
            // `next` is optional. Rows are references, so the shape of an item is defined once, in
            // its own schema.
            return js::record("One page of results, and where to pick up.")
                .required("items", js::array(js::ref(item)),
                          "This page's items, in the source's stable order.")
                .optional("next", js::ref(cursor_schema()),
                          "The cursor for the next page, or no value when the walk is exhausted.");
          },
          "Page<" + item.id() + ">"};
}

}  // namespace

// A schema needs a concrete row type, so there is one function for each. A further kind of row
// needs its own function here and a declaration in the header, and its item schema must have an id
// of its own, or two pages would share one identity.
js::TypeDef page_of_task_schema() {
  return page_schema(task_schema());
}
js::TypeDef page_of_project_schema() {
  return page_schema(project_schema());
}
js::TypeDef page_of_document_schema() {
  return page_schema(document_schema());
}
js::TypeDef page_of_label_schema() {
  return page_schema(label_schema());
}
js::TypeDef page_of_dependency_edge_schema() {
  return page_schema(dependency_edge_schema());
}
js::TypeDef page_of_comment_schema() {
  return page_schema(comment_schema());
}

}  // namespace veltrax::api
