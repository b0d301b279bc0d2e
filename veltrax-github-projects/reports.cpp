/*
 * Checks, writes and describes the reports on setting up a board's Status options and fields. The
 * validate functions build the two checked string types, the word functions give each enumerator
 * its text, and the write_json overloads nest from a single option up to a whole FieldsReport. The
 * schema functions describe that same JSON and refer to one another through js::ref. Writers and
 * schemas are kept in step by hand: a member, a word or a rule for leaving something out has to
 * change in both places.
 */
#include "veltrax-github-projects/reports.hpp"

#include <nlohmann/json.hpp>

#include "platform/json_schema/builder.hpp"
#include "platform/unicode.hpp"
#include "veltrax-plugin-api/id_json.hpp"
#include "veltrax-plugin-api/id_schema.hpp"

namespace veltrax::github {

namespace js = platform::json_schema;

// The text is kept exactly as given, with no trimming. This is stricter than the schema further
// down, whose minimum length of 1 lets a single space through.
std::expected<StatusOptionId, std::string> validate_status_option_id(std::string text) {
  if (platform::is_blank(text)) {
    return std::unexpected(std::string("a GitHub Status option id cannot be blank"));
  }
  return StatusOptionId(std::move(text));
}

// Applies the rule that the pattern in non_text_field_type_schema expresses as a regular
// expression, so the two have to change together. NUMBER is accepted; an empty text, one with a
// leading space and exactly TEXT are each refused with an error message.
std::expected<NonTextFieldType, std::string> validate_field_type_name(std::string text) {
  // Only the first character decides: "TEXT " and "text" are other types.
  if (text.empty() || platform::is_white_space(platform::code_point_at(text, 0).value)) {
    return std::unexpected(
        std::string("a board field's type cannot be blank or begin with whitespace"));
  }
  // An exact comparison of the whole text, so a longer name that merely starts with TEXT passes.
  if (text == "TEXT") {
    return std::unexpected(std::string("a TEXT field is no conflict for a projected text field"));
  }
  return NonTextFieldType(std::move(text));
}

// The three word functions read their tables by enumerator, and the writers below call them, so a
// message and the JSON use the same spelling.
std::string_view word(StatusOptionsOutcome outcome) {
  return api::word_of(kStatusOptionsOutcomeWords, outcome);
}
std::string_view word(BoardField field) {
  return api::word_of(kBoardFieldWords, field);
}
std::string_view word(FieldOutcome outcome) {
  return api::word_of(kFieldOutcomeWords, outcome);
}

// Written as a bare string and not as an object, which is what the newtype schema for this id
// describes.
void write_json(platform::JsonWriter& w, const StatusOptionId& id) {
  w.string(id.str());
}

// All four members are written whatever they hold, so an empty description appears as an empty
// string; the schema requires each of them.
void write_json(platform::JsonWriter& w, const StatusOption& option) {
  w.begin_object();
  w.member("id", option.id);
  w.member("name", option.name);
  w.member("color", option.color);
  w.member("description", option.description);
  w.end_object();
}

void write_json(platform::JsonWriter& w, StatusOptionsOutcome outcome) {
  w.string(word(outcome));
}

// An empty missing or existing list is still written as an empty array, because the schema lists
// both as required.
void write_json(platform::JsonWriter& w, const StatusOptionsReport& report) {
  w.begin_object();
  w.member("source", report.source);
  w.member("missing", report.missing);
  w.member("outcome", report.outcome);
  w.member("existing", report.existing);
  w.end_object();
}

void write_json(platform::JsonWriter& w, BoardField field) {
  w.string(word(field));
}

void write_json(platform::JsonWriter& w, FieldOutcome outcome) {
  w.string(word(outcome));
}

// One entry of the kinds list in a FieldReport, tying missing option names to the item kind they
// are configured for.
void write_json(platform::JsonWriter& w, const KindMissing& kind) {
  w.begin_object();
  w.member("kind", kind.kind);
  w.member("missing", kind.missing);
  w.end_object();
}

// Only kinds is left out when empty, which the schema matches by giving it an empty array as its
// default. The lists missing and existing are required there and so are written even when empty.
void write_json(platform::JsonWriter& w, const FieldReport& report) {
  w.begin_object();
  w.member("field", report.field);
  w.member("exists", report.exists);
  w.member("missing", report.missing);
  if (!report.kinds.empty()) w.member("kinds", report.kinds);
  w.member("outcome", report.outcome);
  w.member("existing", report.existing);
  w.end_object();
}

void write_json(platform::JsonWriter& w, const NonTextFieldType& type) {
  w.string(type.str());
}

// Without a conflict the member is left out altogether instead of being written as null, which is
// why the schema lists it as optional.
void write_json(platform::JsonWriter& w, const MetadataFieldReport& report) {
  w.begin_object();
  w.member("field", report.field);
  w.member("key", report.key);
  w.member("path", report.path);
  w.member("exists", report.exists);
  if (report.conflict) w.member("conflict", *report.conflict);
  w.member("outcome", report.outcome);
  w.end_object();
}

// The metadata_fields list follows the same rule as kinds in a FieldReport: left out when empty,
// with an empty array as its default in the schema.
void write_json(platform::JsonWriter& w, const FieldsReport& report) {
  w.begin_object();
  w.member("source", report.source);
  w.member("fields", report.fields);
  if (!report.metadata_fields.empty()) w.member("metadata_fields", report.metadata_fields);
  w.end_object();
}

// ---- Schemas --------------------------------------------------------------------

js::TypeDef status_option_id_schema() {
  // A definition pairs a type name with a function that builds the schema, and the schemas below
  // follow the same form. Other schemas point to the type by passing this definition to js::ref.
  return {"StatusOptionId", [] {
            return js::newtype(js::text(),
                               "A GitHub single-select option's opaque GraphQL node identifier.",
                               {{"minLength", 1}});
          }};
}

// The words are the uppercase tokens GitHub's API uses for option colors, so they have to stay as
// they are spelled here.
js::TypeDef status_option_color_schema() {
  return {"StatusOptionColor", [] {
            return js::words("GitHub's closed single-select color vocabulary.")
                .word("GRAY", "Gray.")
                .word("BLUE", "Blue.")
                .word("GREEN", "Green.")
                .word("YELLOW", "Yellow.")
                .word("PURPLE", "Purple.")
                .word("RED", "Red.")
                .word("ORANGE", "Orange.")
                .word("PINK", "Pink.");
          }};
}

// Lists the members in the order the StatusOption writer puts them out. The id and color refer to
// the two definitions above, so their limits are stated once.
js::TypeDef status_option_schema() {
  return {"StatusOption", [] {
            return js::record("One existing or proposed option in a guarded Status-field update.")
                .required("id", js::ref(status_option_id_schema()), "GitHub's stable id.")
                .required("name", js::ref(column_name_schema()), "The visible option name.")
                .required("color", js::ref(status_option_color_schema()),
                          "GitHub's single-select color token.")
                .required("description", js::text(),
                          "The option description, including an empty one.");
          }};
}

// These words have to equal the ones in kStatusOptionsOutcomeWords, which the writer draws on;
// otherwise a written report would not match its own schema. Unlike FieldOutcome, this vocabulary
// has no word for a field that was created.
js::TypeDef status_options_outcome_schema() {
  return {"StatusOptionsOutcome", [] {
            return js::words("The explicit result of the requested operation.")
                .word("planned", "A read-only plan.")
                .word("unchanged", "Apply found nothing missing.")
                .word("applied", "Additions were applied and verified.");
          }};
}

// The missing names are plain text because they come from the configuration and may have no option
// on the board yet, while the existing entries are full options with their ids.
js::TypeDef status_options_report_schema() {
  return {
      "StatusOptionsReport", [] {
        return js::record("The plan and verified outcome of reconciling configured Status options.")
            .required("source", js::ref(api::source_name_schema()), "The configured source name.")
            .required("missing", js::array(js::text()),
                      "Configured option names absent before the operation.")
            .required("outcome", js::ref(status_options_outcome_schema()),
                      "What the requested operation did.")
            .required("existing", js::array(js::ref(status_option_schema())),
                      "The complete option list observed before any mutation.");
      }};
}

// The words carry the capital letters of the board's field names. The line breaks inside the
// descriptions here and below are part of the published text.
js::TypeDef board_field_schema() {
  return {"BoardField", [] {
            return js::words(
                       "One board field the guarded setup reads and writes — every one it reads, "
                       "and the only\nones it writes.")
                .word("Status",
                      "The single-select `Status` field every instance's `status_mapping` "
                      "resolves into.")
                .word("Priority",
                      "The single-select `Priority` field an instance's `priority_mapping` "
                      "resolves into.");
          }};
}

// Here applied and created are kept apart: the first stands for options added to a field that was
// there, the second for a field that had to be made.
js::TypeDef field_outcome_schema() {
  return {"FieldOutcome", [] {
            return js::words("What the guarded setup did to one field.")
                .word("planned", "A read-only plan.")
                .word("unchanged", "Apply found the field there with every configured option.")
                .word("applied",
                      "Missing options were added to the field that was there, and "
                      "verified.")
                .word("created",
                      "The field was not there; it was created holding the configured options, "
                      "and verified.");
          }};
}

js::TypeDef non_text_field_type_schema() {
  return {"NonTextFieldType", [] {
            // The pattern spells out "not TEXT" one letter at a time, without a lookahead. NUMBER
            // passes on its first letter; TITLE passes because its T is not followed by E; a lone
            // T passes through the end-of-text branch. TEXT matches as far as its last letter and
            // then needs one more character, so it fails, while TEXT with a trailing space passes.
            // An empty text or a leading space fits no branch. The last class is written to accept
            // a line break too, which a plain dot would not.
            return js::newtype(
                js::text(),
                "The type of a board field that is not a text field, as GitHub names it — its "
                "`dataType`, or\nits GraphQL type when it has none — which is what a projected "
                "field's conflict reports.\n\nNever empty, never beginning with whitespace, and "
                "never `TEXT`: a text field of that name is\nno conflict.",
                {{"pattern", R"(^(?:[^T\s]|T(?:[^E]|$)|TE(?:[^X]|$)|TEX(?:[^T]|$)|TEXT[\s\S]))"}});
          }};
}

// Both members are required, as the writer puts them out without a condition.
js::TypeDef kind_missing_schema() {
  return {"KindMissing", [] {
            return js::record(
                       "The `Status` option names one item kind's `status_mapping` names that the "
                       "field lacked.")
                .required("kind", js::ref(api::item_kind_schema()),
                          "The kind these names are configured for.")
                .required("missing", js::array(js::text()),
                          "The names that kind maps a category to and the field lacked, in "
                          "category order.");
          }};
}

// kinds is given as defaulted and not as required because the writer drops it when empty; a reader
// of the schema then takes a report without it as holding an empty list.
js::TypeDef field_report_schema() {
  return {"FieldReport", [] {
            return js::record("One field's plan, or its verified outcome.")
                .required("field", js::ref(board_field_schema()), "Which field.")
                .required("exists", js::boolean(),
                          "Whether the board had the field before the operation.")
                .required("missing", js::array(js::text()),
                          "Configured option names the field lacked before the operation — "
                          "every one of them,\nin the order a new field lists them, when the "
                          "field was not there at all.")
                .defaulted("kinds", js::array(js::ref(kind_missing_schema())),
                           "For the `Status` field, which item kind each missing name is "
                           "configured for: one\nentry per kind `status_mapping` names a missing "
                           "option for, task before project, each\nlisting that kind's missing "
                           "names in category order. A name both kinds use is in\nboth. Empty — "
                           "and left out of the JSON — when nothing is missing, and always "
                           "for\n`Priority`, which only a task holds.",
                           nlohmann::json::array())
                .required("outcome", js::ref(field_outcome_schema()),
                          "What the requested operation did.")
                .required("existing", js::array(js::ref(status_option_schema())),
                          "The field's complete option list observed before any mutation; "
                          "empty when the field\nwas not there.");
          }};
}

// A field of the right name but of type NUMBER shows how the members combine: exists is false,
// since it speaks of text fields only, conflict is NUMBER, and applying the setup reports
// unchanged. With no field of that name, exists is false too, but conflict is absent and the
// outcome is created.
js::TypeDef metadata_field_report_schema() {
  return {"MetadataFieldReport", [] {
            return js::record(
                       "One projected metadata text field's plan, or its verified outcome.\n\nThe "
                       "setup creates a missing one as a text field and never alters a field "
                       "that is there:\na same-named field of another type is reported in "
                       "`conflict` and left as it is.")
                .required("field", js::text(), "The board field's name.")
                .required("key", js::text(), "The metadata key the value is read from.")
                .required("path", js::array(js::text()),
                          "The object keys walked inside that key's value; empty for the key's "
                          "own value.")
                .required("exists", js::boolean(),
                          "Whether the board had a text field of that name before the operation.")
                .optional("conflict", js::ref(non_text_field_type_schema()),
                          "The type of a field of that name that is not a text field, which the "
                          "setup leaves as\nit is; absent — and left out of the JSON — when there "
                          "is none.")
                .required("outcome", js::ref(field_outcome_schema()),
                          "What the requested operation did: `planned`; `created` for a field "
                          "that was not\nthere; `unchanged` for one that was, and for a conflict, "
                          "which is never changed.");
          }};
}

// The top of the nesting: through js::ref it reaches the field reports, and through them the
// option, kind and outcome schemas. A source that projects no metadata yields a report without
// metadata_fields, which the default covers.
js::TypeDef fields_report_schema() {
  return {"FieldsReport", [] {
            return js::record(
                       "The plan and verified outcome of setting up every field a source's "
                       "configuration names.")
                .required("source", js::ref(api::source_name_schema()),
                          "The configured source name.")
                .required("fields", js::array(js::ref(field_report_schema())),
                          "`Status`, always, and `Priority` when the source sets "
                          "`priority_mapping`.")
                .defaulted("metadata_fields", js::array(js::ref(metadata_field_report_schema())),
                           "Each board text field the source's `metadata_fields` projects a value "
                           "onto, in\nconfigured order. Empty — and left out of the JSON — when "
                           "it projects none.",
                           nlohmann::json::array());
          }};
}

}  // namespace veltrax::github
