/*
 * Builds the JSON Schemas of the work items in two forms: what the readers accept, and what the
 * writers produce. Each item has one table of members, and item_record turns that table into
 * either form according to `written`. A schema is handed out as a TypeDef holding a name and a
 * function that builds the body, and types point to one another through js::ref. Types whose JSON
 * is the same in both directions, such as Status and DependencyEdge, have a single schema. The
 * names and words are spelled out here, so they must be kept in step with work_json.cpp and the
 * word tables in work.hpp.
 */
#include "veltrax-plugin-api/work_schema.hpp"

#include <vector>

#include "platform/json_schema/builder.hpp"
#include "veltrax-plugin-api/id_schema.hpp"

namespace veltrax::api {
namespace {

using js::json;

// How a reader treats a missing member: required refuses it, optional takes it as no value, and
// defaulted puts a default in its place. What this means for written JSON is worked out in
// item_record.
enum class Presence { required, optional, defaulted };

// One member of an item record, enough to build both of its schemas.
struct Member {
  std::string name;
  js::Shape shape;
  std::string description;
  // The tables below fill members by position, so an entry that stops after its description is a
  // required one.
  Presence presence = Presence::required;
  // Reaches the schema only where item_record calls defaulted(); a written member that must be
  // present has no use for it.
  json default_value = nullptr;  // for defaulted members
  // Further schema keywords for this member, such as the "format" of kDateTime or an explicit
  // "default" of null.
  json constraints = json::object();
  // Whether the writers leave the member out while it holds its default or
  // has no value; such a member is never required of written JSON.
  bool left_out = false;
};

// Applies the presence rules to each member in table order. For `url`, which is optional and not
// left out, the read form lets the member be missing, while the written form requires it and
// allows null. For `title` both forms are alike.
js::Record item_record(std::string description, const std::vector<Member>& members, bool written) {
  auto record = js::record(std::move(description));
  for (const auto& m : members) {
    // A member the writers may leave out follows the read rules even in the written form.
    // `delivers` is the example: left_out is true, so as_read is true for both values of
    // `written`, and a task without it still fits the schema.
    const bool as_read = !written || m.left_out;
    switch (m.presence) {
      case Presence::required:
        record.required(m.name, m.shape, m.description, m.constraints);
        break;
      case Presence::optional:
        if (as_read) {
          record.optional(m.name, m.shape, m.description, m.constraints);
        } else {
          // The writers put null where there is no value, so the member must be there but its
          // shape has to admit null. Without nullable, an item with no `url` would fail its own
          // written schema.
          record.required(m.name, js::nullable(m.shape), m.description, m.constraints);
        }
        break;
      case Presence::defaulted:
        if (as_read) {
          record.defaulted(m.name, m.shape, m.description, m.default_value, m.constraints);
        } else {
          // The writers write this member even while it holds its default: a task with no priority
          // says "none". It is therefore required, and not nullable because the field has a value
          // in any case.
          record.required(m.name, m.shape, m.description, m.constraints);
        }
        break;
    }
  }
  return record;
}

// The nested braces make an object with one key, {"format": "date-time"}, and not an array. It
// serves as the constraints of both timestamps in each item table, since their shape is plain
// text.
const json kDateTime = {{"format", "date-time"}};

// Declared ahead because labels_member refers to it, while its definition needs label_members
// further down.
js::TypeDef label_type(bool written);

// Passes `written` on, so that a written item points to the written label, where `color` is
// required and may be null. With the read label in its place, the written schema would be looser
// than what is produced. The member itself is required in both forms.
Member labels_member(std::string description, bool written) {
  return {"labels", js::array(js::ref(label_type(written))), std::move(description)};
}

// An open map: the keys are free and the values may be any JSON. A reader takes a missing member
// as {}, while the writers put it in even when empty.
Member metadata_member(std::string description) {
  return {"metadata", js::map(js::any()), std::move(description), Presence::defaulted,
          json::object()};
}

// A missing list reads as []. The writers put the list in even when it is empty, so left_out stays
// false, unlike for `delivers` in the task table.
Member repositories_member(std::string description) {
  return {"repositories", js::array(js::ref(repository_schema())), std::move(description),
          Presence::defaulted, json::array()};
}

// The final true is left_out, matching write_classification, which omits the member while it is
// "public". The empty object before it is there only to fill the constraints, since the fields are
// set by position.
Member classification_member(std::string description) {
  return {"classification",
          js::ref(classification_schema()),
          std::move(description),
          Presence::defaulted,
          "public",
          json::object(),
          true};
}

// The member table behind both task schemas, in the order the task writer uses. `written` matters
// here only for the label reference; item_record does the rest. Of the 18 members the read form
// requires four: `id`, `title`, `status` and `labels`. The written form requires 14, all but
// `delivers`, `delivered_by`, `version` and `classification`. A new member that the writer omits
// under some condition needs left_out set, or valid output would not fit the written schema.
std::vector<Member> task_members(bool written) {
  return {
      {"id", js::ref(native_id_schema()), "The source's own opaque identifier."},
      {"key",
       js::text(),
       "The short handle the backend shows people, beside [`id`](Self::id) and never\ninstead "
       "of it — a Linear issue's `ENG-123`, a GitHub issue's `1043`.\n\nAbsent means the "
       "backend has no short handle, never that the handle is the id. Read-only: a source "
       "derives it on a read and ignores one it is handed on a write.",
       Presence::optional,
       nullptr,
       {{"default", nullptr}}},
      {"title", js::text(), "The one-line summary a user recognises the task by."},
      {"content", js::text(), "The long-form body, when the source has one.", Presence::optional},
      {"status", js::ref(status_schema()), "The source's status, normalised and preserved."},
      {"priority", js::ref(priority_schema()),
       "The task's priority; `none` means none is set, and a source that cannot hold one\nreports "
       "`none`.",
       Presence::defaulted, "none"},
      labels_member("Inline rather than by id: a source returning a task already knows them.",
                    written),
      {"project", js::ref(native_id_schema()),
       "`None` is a first-class case — an orphan task — not an edge case.", Presence::optional},
      {"url", js::text(), "Where a human can open this task.", Presence::optional},
      {"location",
       js::ref(location_schema()),
       "Where this task is, when the source says (see [`Location`]).\n\nAbsent means the source "
       "did not say, not that the task is nowhere; it neither replaces nor derives from `url`.",
       Presence::optional,
       nullptr,
       {{"default", nullptr}}},
      {"created_at", js::text(), "When the source says the task was created.", Presence::optional,
       nullptr, kDateTime},
      {"updated_at", js::text(), "When the source says the task last changed.", Presence::optional,
       nullptr, kDateTime},
      metadata_member(
          "Caller-defined attributes, preserving their JSON types.\n\nKeys are free-form except "
          "the reserved prefixes `veltrax.` (this product's own records) and `marquell.`."),
      repositories_member("Normalized repository origins this task concerns, in source order and "
                          "without\nrepeats."),
      {"delivers", js::array(js::ref(task_ref_schema())),
       "The tasks this one delivers: finishing this task finishes them.\n\nNo repeats, and never "
       "this task itself.",
       Presence::defaulted, json::array(), json::object(), true},
      {"delivered_by", js::array(js::ref(task_ref_schema())),
       "Every task that delivers this one, by qualified id: the reverse of "
       "[`Self::delivers`].\n\nKept in step by the engine whenever it writes a task's "
       "`delivers`.",
       Presence::defaulted, json::array(), json::object(), true},
      {"version", js::text(),
       "The task's change token: an opaque value its source gives so a reader can tell whether\n"
       "the task changed without reading it whole.\n\nAbsent means always read the task.",
       Presence::optional, nullptr, json::object(), true},
      classification_member(
          "Who may read this task, as it was declared (see [`Classification`]).\n\nThe engine "
          "tightens it by the task's repositories and project; nothing written here can loosen "
          "either."),
  };
}

// Twelve members, with no `key`, `priority`, `project`, delivery lists or `version`. The read form
// requires `id`, `title`, `status` and `labels`; the written form requires everything but
// `classification`, the one member the project writer can omit.
std::vector<Member> project_members(bool written) {
  return {
      {"id", js::ref(native_id_schema()), "The source's own opaque identifier."},
      {"title", js::text(), "The one-line summary a user recognises the project by."},
      {"content", js::text(), "The long-form body, when the source has one.", Presence::optional},
      {"status", js::ref(status_schema()), "The source's status, normalised and preserved."},
      labels_member("Inline rather than by id, for the same reason as on [`Task`].", written),
      {"url", js::text(), "Where a human can open this project.", Presence::optional},
      {"location",
       js::ref(location_schema()),
       "Where this project is, on exactly the terms of [`Task::location`].",
       Presence::optional,
       nullptr,
       {{"default", nullptr}}},
      {"created_at", js::text(), "When the source says the project was created.",
       Presence::optional, nullptr, kDateTime},
      {"updated_at", js::text(), "When the source says the project last changed.",
       Presence::optional, nullptr, kDateTime},
      metadata_member(
          "Caller-defined attributes, preserving their JSON types, on the same terms as\n"
          "[`Task::metadata`]."),
      repositories_member(
          "Normalized repository origins this project concerns, in source order and without\n"
          "repeats."),
      classification_member(
          "Who may read this project, as it was declared, on the terms of\n"
          "[`Task::classification`].\n\nA project holding a private task or document is private "
          "however this reads."),
  };
}

// Twelve members again, but with `project` in place of `status`. The read form therefore requires
// just three: `id`, `title` and `labels`. An orphan document may leave `project` out when read,
// and is written with `project` as null.
std::vector<Member> document_members(bool written) {
  return {
      {"id", js::ref(native_id_schema()), "The source's own opaque identifier."},
      {"title", js::text(), "The one-line summary a person recognises it by."},
      {"content", js::text(), "The long-form body, when the source has one.", Presence::optional},
      {"project", js::ref(native_id_schema()),
       "The project it lives in; `None` is an orphan document, exactly as it is on a\n"
       "[`Task`].",
       Presence::optional},
      labels_member("Inline, on the same terms as a [`Task`]'s.", written),
      {"url", js::text(), "Where a person can open it, on the same terms as a [`Task`]'s.",
       Presence::optional},
      {"location",
       js::ref(location_schema()),
       "Where it is, when the source says (see [`Location`]).",
       Presence::optional,
       nullptr,
       {{"default", nullptr}}},
      {"created_at", js::text(), "When the source says it was created.", Presence::optional,
       nullptr, kDateTime},
      {"updated_at", js::text(), "When the source says it last changed.", Presence::optional,
       nullptr, kDateTime},
      metadata_member(
          "Caller-defined attributes, preserving their JSON types, with the same reserved\n"
          "prefixes [`Task::metadata`] carries."),
      repositories_member(
          "Normalized repository origins this document concerns, in source order and without\n"
          "repeats, as a [`Task`]'s."),
      classification_member("Who may read this document, as it was declared, on the terms of\n"
                            "[`Task::classification`]."),
  };
}

// Kept as constants because the read and the written schema of an item carry the same description.
constexpr const char* kTaskDescription = "One unit of work as a source reports it.";
constexpr const char* kProjectDescription =
    "A grouping of tasks, shaped like a [`Task`] without a parent of its own.";
constexpr const char* kDocumentDescription =
    "One piece of information that lives in a project and is not work.\n\nIt carries no status "
    "and no dependencies.";

// `color` is the one member whose rule differs between the two label forms: it may be missing when
// read, and is written as null when the label has none.
std::vector<Member> label_members() {
  return {
      {"id", js::ref(native_id_schema()), "The source's own opaque identifier."},
      {"name", js::text(), "What a user filtering across sources actually types."},
      {"color", js::text(), "The source's own colour for the label, when it has one.",
       Presence::optional},
  };
}

// Builds either label form from the same members. Both are named "Label", and the written one has
// the key "Label/written" to tell them apart. The lambda captures `written` by value because it is
// returned inside the TypeDef and outlives this call.
js::TypeDef label_type(bool written) {
  return {"Label",
          [written] {
            return item_record("A tag a source attaches to work.", label_members(), written);
          },
          written ? "Label/written" : ""};
}

}  // namespace

// The flag is passed twice and must be the same both times: task_members uses it to pick the label
// form, item_record to pick the presence rules. Mixing them would describe a task that is neither
// read nor written that way. The project and document schemas follow the same pattern.
js::TypeDef task_schema() {
  return {"Task", [] { return item_record(kTaskDescription, task_members(false), false); }};
}

js::TypeDef project_schema() {
  return {"Project",
          [] { return item_record(kProjectDescription, project_members(false), false); }};
}

js::TypeDef document_schema() {
  return {"Document",
          [] { return item_record(kDocumentDescription, document_members(false), false); }};
}

// Gives other files the read form of the label, as label_type is local to this one.
js::TypeDef label_schema() {
  return label_type(false);
}

// Describes what write_json produces for a task. It shares the name "Task" with the read schema
// and differs by its key, "Task/written". A consumer can count on `url` or `priority` being there,
// but must still cope with a missing `version` or `delivers`.
js::TypeDef task_written_schema() {
  return {"Task", [] { return item_record(kTaskDescription, task_members(true), true); },
          "Task/written"};
}

// Differs from the read form by requiring the optional and defaulted members that the writer puts
// in, with null for an absent `content`, `url`, `location` or timestamp.
js::TypeDef project_written_schema() {
  return {"Project", [] { return item_record(kProjectDescription, project_members(true), true); },
          "Project/written"};
}

// As for a project, with `project` also among the members that are present but may be null.
js::TypeDef document_written_schema() {
  return {"Document",
          [] { return item_record(kDocumentDescription, document_members(true), true); },
          "Document/written"};
}

// The form that the written items refer to through labels_member.
js::TypeDef label_written_schema() {
  return label_type(true);
}

// One schema serves both directions: the reader requires both members and the writer writes both,
// so there is nothing for a written form to change. An optional member added here would end that,
// as it did for Label.
js::TypeDef status_schema() {
  return {"Status", [] {
            return js::record(
                       "A source's status, kept in both normalised and original form.\n\nThe "
                       "original name is preserved so that display never flattens, say, \"In "
                       "Review\" into \"In Progress\".")
                .required("category", js::ref(status_category_schema()),
                          "The normalised value filters compare against.")
                .required("name", js::text(), "The source's own label for this status.");
          }};
}

// All three members are required on reading and written unconditionally, so this too needs no
// written form. If A cannot finish until B has, `from` is A and `to` is B.
js::TypeDef dependency_edge_schema() {
  return {"DependencyEdge", [] {
            return js::record(
                       "A dependency between two work items.\n\nEvery source reports edges in "
                       "this orientation, whichever way its backend spells the relationship.")
                .required("from", js::ref(dependency_endpoint_schema()),
                          "The item the edge starts at, and the one that **depends on** the "
                          "other.")
                .required("to", js::ref(dependency_endpoint_schema()),
                          "The item the edge points at, and the one that must finish first.")
                .required("kind", js::ref(dependency_kind_schema()), "What the edge means.");
          }};
}

// An object with one member, whose name tells the kind: {"url": "..."} or {"path": "..."}. The two
// names must equal kLocationVariantWords, which both the reader and the writer use. A bare word
// without a value is refused by the reader and has no alternative here.
js::TypeDef location_schema() {
  return {"Location", [] {
            return js::single_member(
                       "Where an entity is, in the one form a consumer can act on without knowing "
                       "the backend.\n\nIt does not redefine, replace or derive from an item's "
                       "`url`.")
                .alternative(
                    "url", js::text(),
                    "The entity lives at an external website, and this is a link a reader can "
                    "open.")
                .alternative("path", js::text(),
                             "The entity is a file on the machine the source runs on, and this is "
                             "that file's\nabsolute path, so a reader can print the path or read "
                             "the contents out.");
          }};
}

// The eight words repeat kStatusCategoryWords in the same order, as literals. A new category has
// to be added to the enum, to that table and here, or the schema and the reader will disagree on
// what is valid. Note the hyphen in "in-progress", where the enumerator has an underscore.
js::TypeDef status_category_schema() {
  return {"StatusCategory", [] {
            return js::words("The normalised status vocabulary shared across every source.")
                .word("draft", "Written down but not yet committed to as work.")
                .word("backlog", "Known about, not yet accepted as ready to work.")
                .word("todo", "Accepted and ready to be picked up, and nothing has claimed it.")
                .word("queued", "Claimed by work that will do it, and not yet started.")
                .word("in-progress", "Being worked on.")
                .word("done", "Finished.")
                .word("cancelled", "Abandoned.")
                .word("unknown", "The source reported a status this vocabulary cannot place.");
          }};
}

// The words must match kPriorityWords and include "none", which task_members gives as the default
// of `priority`.
js::TypeDef priority_schema() {
  return {"Priority", [] {
            return js::words(
                       "How much a task matters, in the one vocabulary every source is normalised "
                       "into.\n\n`none` is a value rather than an absent member, because clearing "
                       "a priority is something a person does by writing `none`.")
                .word("none", "No priority is set.")
                .word("urgent", "Drop everything for it.")
                .word("high", "Next, before the rest.")
                .word("medium", "In its turn.")
                .word("low", "When there is nothing more pressing.");
          }};
}

// The words of kClassificationWords in the order of the enum, where private_ is the greater value.
// "public" has to stay among them, as classification_member uses it as the default.
js::TypeDef classification_schema() {
  return {"Classification", [] {
            return js::words(
                       "Who may read an item: anybody, or only those who may read where it is "
                       "kept.\n\nThe stricter is the greater; two are combined only by taking the "
                       "stricter.")
                .word("public", "Anybody who may read the destination may read it.")
                .word("private",
                      "It may be written only to a destination verified private, and nothing of "
                      "it may\nreach a public one.");
          }};
}

// Only `blocks` puts its two ends in an order; code that sorts tasks by what must finish first has
// nothing to gain from a `related` edge.
js::TypeDef dependency_kind_schema() {
  return {"DependencyKind", [] {
            return js::words("What a [`DependencyEdge`] means.")
                .word("blocks", "`from` depends on `to`, and `to` must finish before `from` can.")
                .word("related", "`from` and `to` are linked without an ordering.");
          }};
}

// Seen from one item, "depends-on" finds the edges where it is `from`, and "depended-on-by" those
// where it is `to`. Both words are hyphenated, as in kDirectionWords.
js::TypeDef direction_schema() {
  return {"Direction", [] {
            return js::words("Which way a dependency query walks the graph.")
                .word("depends-on",
                      "What this item depends on — the forward edges every source can report.")
                .word("depended-on-by",
                      "What depends on this item — emulated by the engine for a source whose "
                      "dependency support is `forward-only`.");
          }};
}

// Unlike Classification this set has a third word, for a policy that cannot tell. The schema only
// describes how "unknown" is to be treated; it lists the word as a valid answer and does not turn
// it into "private", so that is left to the code that uses the answer.
js::TypeDef repository_visibility_schema() {
  return {"RepositoryVisibility", [] {
            return js::words(
                       "Whether a repository is public, as a caller's policy answers.\n\nOnly "
                       "`public` is public: `unknown` is what a policy answers when it cannot "
                       "say, and the store treats it exactly as `private`.")
                .word("public", "Anybody can read it.")
                .word("private", "It is private, or internal to an organisation.")
                .word("unknown", "Nobody has said. Treated as private.");
          }};
}

}  // namespace veltrax::api
