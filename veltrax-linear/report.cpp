/*
 * Turns the outcome of checking a status mapping against Linear into JSON, and describes that JSON
 * in schemas. The report writer emits the rows and the optional refusal, and the schema functions
 * mirror that nesting by reference. Writers and schemas share no table of members, so a member
 * added, renamed or made conditional in one has to be changed by hand in the other. Each row's
 * `expected_type` is computed on writing and not stored in the report.
 */
#include "veltrax-linear/report.hpp"

#include <nlohmann/json.hpp>

#include "platform/json_schema/builder.hpp"
#include "veltrax-linear/config.hpp"
#include "veltrax-plugin-api/id_json.hpp"
#include "veltrax-plugin-api/id_schema.hpp"
#include "veltrax-plugin-api/work_json.hpp"
#include "veltrax-plugin-api/work_schema.hpp"

namespace veltrax::linear {

namespace js = platform::json_schema;

std::string_view status_type_for_category(api::StatusCategory category, api::ItemKind kind) {
  switch (category) {
    case api::StatusCategory::draft:
    case api::StatusCategory::backlog:
      return "backlog";
    case api::StatusCategory::todo:
    case api::StatusCategory::queued:
      // A project status has no "unstarted" type.
      return kind == api::ItemKind::task ? "unstarted" : "planned";
    case api::StatusCategory::in_progress:
    case api::StatusCategory::unknown:
      return "started";
    case api::StatusCategory::done:
      return "completed";
    case api::StatusCategory::cancelled:
      return "canceled";
  }
  // Reached only by a value that has no case above; without this line such a value would run off
  // the end of the function, which is undefined behaviour.
  return "started";
}

void write_json(platform::JsonWriter& w, const MappedStatusName& name) {
  w.begin_object();
  w.member("kind", name.kind);
  w.member("category", name.category);
  w.member("name", name.name.str());
  // True for a created name as well, since only `FoundMissing` counts as absent.
  w.member("present", !std::holds_alternative<FoundMissing>(name.found));
  // `get_if` gives null for any other alternative, so at most one branch writes `type`, and a
  // missing name writes none.
  if (const auto* present = std::get_if<FoundPresent>(&name.found)) {
    w.member("type", present->type);
  } else if (const auto* created = std::get_if<FoundCreated>(&name.found)) {
    w.member("type", created->type);
  }
  w.member("expected_type", status_type_for_category(name.category, name.kind));
  // Left out instead of written as false, which the schema covers with its default of false.
  if (std::holds_alternative<FoundCreated>(name.found)) w.member("created", true);
  w.end_object();
}

void write_json(platform::JsonWriter& w, const RefusedCreate& refused) {
  w.begin_object();
  w.member("kind", refused.kind);
  w.member("name", refused.name.str());
  w.member("message", refused.message);
  w.end_object();
}

// `names` is written even when empty, and in the order the vector holds, so whoever fills it must
// put the task rows first, as the schema promises.
void write_json(platform::JsonWriter& w, const StatusNamesReport& report) {
  w.begin_object();
  w.member("source", report.source);
  w.member("team", report.team);
  w.member("names", report.names);
  if (report.refused) w.member("refused", *report.refused);
  w.end_object();
}

// `type` is the one optional member because the writer skips it for a missing name. The hex
// escapes spell a dash in UTF-8; the space after the last one ends it, as a hex digit placed there
// would be read as part of the escape.
js::TypeDef mapped_status_name_schema() {
  return {"MappedStatusName", [] {
            return js::record(
                       "[`MappedStatusName`] as it is written: `present`, and the name's `type` "
                       "where it is.\n\nThe wire shape of the report, spelled once for its "
                       "serialization and its schema, so the\npublic type can hold only the "
                       "combinations [`Found`] allows.")
                .required("kind", js::ref(api::item_kind_schema()),
                          "`task` for a workflow state of the team, `project` for a project "
                          "status of the workspace.")
                .required("category", js::ref(api::status_category_schema()),
                          "The category the mapping sends to the name.")
                .required("name", js::ref(api::status_name_schema()),
                          "The name, as the mapping spells it.")
                .required("present", js::boolean(),
                          "Whether that kind's vocabulary has a name of that spelling, ignoring "
                          "case.")
                .optional("type", js::text(),
                          "The name's type in Linear \xe2\x80\x94 a `WorkflowState.type` for a "
                          "task, a `ProjectStatusType`\nfor a project \xe2\x80\x94 absent when it "
                          "is missing.")
                .required("expected_type", js::text(),
                          "The type `--apply` creates a missing name of this category and kind "
                          "as; a present name\nof another type is reported and left as it is.")
                .defaulted("created", js::boolean(),
                           "Whether this run created the name; absent when it did not.", false);
          }};
}

js::TypeDef refused_create_schema() {
  return {"RefusedCreate", [] {
            return js::record("A name `sources fields --apply` could not create, and why.")
                .required("kind", js::ref(api::item_kind_schema()),
                          "Whether it was a workflow state (`task`) or a project status "
                          "(`project`).")
                .required("name", js::ref(api::status_name_schema()),
                          "The name it would have created.")
                .required("message", js::text(), "What Linear said.");
          }};
}

// The row and refusal schemas are built by their own functions and only referenced here, so their
// members are changed there.
js::TypeDef status_names_report_schema() {
  return {
      "StatusNamesReport", [] {
        return js::record(
                   "What `veltrax sources fields` reports for a `linear` source: every name "
                   "its\n`status_mapping` gives a task, checked against the configured team's "
                   "workflow states, and\nevery name it gives a project, checked against the "
                   "workspace's project statuses.\n\nWith `--apply`, each name a kind's "
                   "vocabulary lacks is created first \xe2\x80\x94 a workflow state on\nthe "
                   "team, a project status in the workspace \xe2\x80\x94 of the type its "
                   "category derives (see the\nREADME section \"Setting up a Linear source\"), "
                   "and the report names what it created. Nothing that exists is "
                   "renamed,\nretyped or deleted. A create Linear refuses stops the run: "
                   "`refused` names it, and\nevery name created before it is reported created.")
            .required("source", js::ref(api::source_name_schema()), "The configured source name.")
            .required("team", js::ref(linear_team_schema()),
                      "The configured team, as `team` names it.")
            .required("names", js::array(js::ref(mapped_status_name_schema())),
                      "Every name `status_mapping` gives a task, then every name it gives a "
                      "project, each in\ncategory order. A bare name is reported once for each "
                      "kind. Empty when it names none.")
            .optional("refused", js::ref(refused_create_schema()),
                      "The create Linear refused, which stopped an `--apply`; absent when nothing "
                      "was refused.");
      }};
}

}  // namespace veltrax::linear
