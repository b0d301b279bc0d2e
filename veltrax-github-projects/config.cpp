/*
 * Reads the settings of one GitHub Projects board from JSON, writes parts of them back, and
 * describes their shape as a JSON Schema. The read_json overloads fill a struct member by member
 * through a RecordReader, and the functions ending in _value run those same readers over a JSON
 * tree already in memory, reducing an error to its message. Readers, writers and schema functions
 * each spell the member names for themselves. A member that is added or renamed therefore has to
 * be changed in each of them that has it, or the schema will describe something the reader
 * refuses.
 */
#include "veltrax-github-projects/config.hpp"

#include <nlohmann/json.hpp>

#include "platform/json_schema/builder.hpp"
#include "platform/json_value.hpp"
#include "platform/unicode.hpp"

namespace veltrax::github {

namespace js = platform::json_schema;
using api::JsonKind;
using api::JsonReader;

// Gives the constant as an owned string. The configuration schema takes its default from here, so
// the documented default follows the constant.
std::string default_token_env() {
  return std::string(DEFAULT_TOKEN_ENV);
}

// Used by the schema in the same way as the token variable's default.
std::string default_endpoint() {
  return std::string(DEFAULT_ENDPOINT);
}

// The text is tested but not trimmed: a name made of spaces is refused, while one with a space at
// its end is kept as written and has to match the board in that form.
std::expected<ColumnName, std::string> validate_status_option_name(std::string text) {
  if (platform::is_blank(text)) {
    return std::unexpected(std::string("a status_mapping option name cannot be blank"));
  }
  return ColumnName(std::move(text));
}

// Kept apart from the check above so that the message names priority_mapping and the result is a
// type of its own, which cannot be passed where a status column is meant.
std::expected<PriorityOptionName, std::string> validate_priority_option_name(std::string text) {
  if (platform::is_blank(text)) {
    return std::unexpected(std::string("a priority_mapping option name cannot be blank"));
  }
  return PriorityOptionName(std::move(text));
}

namespace {

// A level: null is absent, anything else a string that is not blank.
bool read_config_priority_level(JsonReader& in, std::optional<PriorityOptionName>& out) {
  // Null is dealt with before the string read, which is for names only. The reset also clears a
  // value that out may already hold, so null means absent whatever was there before.
  if (in.peek() == JsonKind::null) {
    out.reset();
    // The null has only been peeked at so far. Reading it moves the reader past it; without that,
    // the next member would be read from the wrong place.
    return in.read_null();
  }
  std::string text;
  if (!api::read_json(in, text)) return false;
  auto name = validate_priority_option_name(std::move(text));
  // The message is handed to the reader, so a blank name ends the outer read like any other wrong
  // value.
  if (!name) return in.fail(name.error());
  out = std::move(*name);
  return true;
}

// The repository may be null, as its schema says. Giving the member a reader for the optional type
// is what lets null in.
bool read_config_repository(JsonReader& in, std::optional<std::string>& out) {
  return api::read_json(in, out);
}

bool read_config_status_mapping(JsonReader& in, api::StatusMapping& out) {
  // Tested before anything is consumed, so a string or an array gets a message that names the
  // expected shape.
  if (in.peek() != JsonKind::object) {
    return in.invalid_type("a status_mapping object keyed by status category");
  }
  // The object is first gathered into a tree because api::read_status_mapping takes a whole value
  // and not a reader. The grammar of the mapping is kept there, not in this source.
  nlohmann::json value;
  if (!in.read_any(value)) return false;
  auto mapping = api::read_status_mapping(std::move(value));
  if (!mapping) return in.fail(mapping.error());
  // out changes only after the whole mapping has been accepted; on a failure it stays as it was.
  out = std::move(*mapping);
  return true;
}

// null is a value only where the member says so.
bool read_config_priority_mapping(JsonReader& in, std::optional<PriorityMappingConfig>& out) {
  // Absent and empty differ here. With null, out holds no mapping, and the schema text says the
  // source then has no priority at all; an empty object gives a mapping with four unset levels,
  // each of which keeps its shipped option name. The lambda is needed because read_json is a set
  // of overloads and cannot be passed by name alone; the call inside picks the right one from the
  // type of value.
  return api::read_optional(
      in, out, [](JsonReader& in, PriorityMappingConfig& value) { return read_json(in, value); });
}

// T appears only in the return type, so a caller has to name it. The error is cut down to its
// message, and anything else it carries is dropped.
template <class T>
std::expected<T, std::string> read_config_value(nlohmann::json value) {
  auto read = api::read_value<T>(std::move(value));
  if (!read) return std::unexpected(std::move(read.error().message));
  return std::move(*read);
}

}  // namespace

// Each member may be absent, so an empty object reads without an error, and a missing owner or
// project_number is not reported at this point. Members with a third argument use the reader named
// there in place of the one for their type, which is how null and the status grammar are let in.
// Because the record is closed, an unknown member is an error.
bool read_json(JsonReader& in, GitHubProjectsConfig& out) {
  return api::RecordReader(in, "GitHubProjectsConfig")
      .defaulted("owner", out.owner)
      .defaulted("project_number", out.project_number)
      .defaulted("repository", out.repository, read_config_repository)
      .defaulted("token_env", out.token_env)
      .defaulted("endpoint", out.endpoint)
      .defaulted("status_mapping", out.status_mapping, read_config_status_mapping)
      .defaulted("priority_mapping", out.priority_mapping, read_config_priority_mapping)
      .defaulted("metadata_fields", out.metadata_fields)
      .defaulted("pacing", out.pacing)
      .closed()
      .read();
}

// Closing the record matters most here: a misspelt level such as "hihg" is an error, where
// otherwise it would be ignored and the real level would quietly keep its shipped option.
bool read_json(JsonReader& in, PriorityMappingConfig& out) {
  return api::RecordReader(in, "PriorityMappingConfig")
      .defaulted("urgent", out.urgent, read_config_priority_level)
      .defaulted("high", out.high, read_config_priority_level)
      .defaulted("medium", out.medium, read_config_priority_level)
      .defaulted("low", out.low, read_config_priority_level)
      .closed()
      .read();
}

// field and key have no default that could make sense, so an entry lacking either one fails. A
// missing path is valid and means the key's own value is projected.
bool read_json(JsonReader& in, MetadataFieldConfig& out) {
  return api::RecordReader(in, "MetadataFieldConfig")
      .required("field", out.field)
      .required("key", out.key)
      .defaulted("path", out.path)
      .closed()
      .read();
}

// The members do not depend on each other: a document may set retry_budget_ms to 0 and nothing
// else, and the other two then count as unset. Zero is a setting of its own and must not be
// treated as absent.
bool read_json(JsonReader& in, PacingConfig& out) {
  return api::RecordReader(in, "PacingConfig")
      .defaulted("min_mutation_interval_ms", out.min_mutation_interval_ms)
      .defaulted("retry_backoff_ms", out.retry_backoff_ms)
      .defaulted("retry_budget_ms", out.retry_budget_ms)
      .closed()
      .read();
}

// Takes the tree by value and moves it along, so a caller that still needs it passes a copy.
std::expected<GitHubProjectsConfig, std::string> read_github_projects_config_value(
    nlohmann::json value) {
  return read_config_value<GitHubProjectsConfig>(std::move(value));
}

// Reads one part of the configuration on its own, by the same reader that handles it inside the
// whole, so both ways accept and refuse the same documents.
std::expected<PriorityMappingConfig, std::string> read_priority_mapping_value(
    nlohmann::json value) {
  return read_config_value<PriorityMappingConfig>(std::move(value));
}

std::expected<MetadataFieldConfig, std::string> read_metadata_field_value(nlohmann::json value) {
  return read_config_value<MetadataFieldConfig>(std::move(value));
}

std::expected<PacingConfig, std::string> read_pacing_value(nlohmann::json value) {
  return read_config_value<PacingConfig>(std::move(value));
}

// Works with a TreeReader directly instead of read_config_value, because the blank check has to
// follow the string read. There is no null case as in read_config_priority_level: a name is asked
// for here, not a level that may be left out.
std::expected<PriorityOptionName, std::string> read_priority_option_name(nlohmann::json value) {
  api::TreeReader in(std::move(value));
  std::string text;
  // The error is taken from the reader only after a failed read, when there is one to take.
  if (!api::read_json(in, text)) return std::unexpected(in.take_error().message);
  return validate_priority_option_name(std::move(text));
}

// Written as a bare string and not as an object, which is the form the ColumnName schema
// describes.
void write_json(platform::JsonWriter& w, const ColumnName& name) {
  w.string(name.str());
}

void write_json(platform::JsonWriter& w, const PriorityOptionName& name) {
  w.string(name.str());
}

// All four levels are handed to the writer without a test, in a fixed order. An unset one still
// survives the round trip, because the reader takes both null and a missing level as absent.
void write_json(platform::JsonWriter& w, const PriorityMappingConfig& mapping) {
  w.begin_object();
  w.member("urgent", mapping.urgent);
  w.member("high", mapping.high);
  w.member("medium", mapping.medium);
  w.member("low", mapping.low);
  w.end_object();
}

void write_json(platform::JsonWriter& w, const MetadataFieldConfig& field) {
  w.begin_object();
  w.member("field", field.field);
  w.member("key", field.key);
  // An empty path is left out, and the reader turns a missing path back into an empty one, so
  // nothing is lost. A path of owner and then name is written as an array in that order, since the
  // order is the way walked inside the value.
  if (!field.path.empty()) w.member("path", field.path);
  w.end_object();
}

// The configuration schema shows an empty PacingConfig, turned into a value, as the default for
// pacing. A change to the members written here therefore has to agree with pacing_schema as well.
void write_json(platform::JsonWriter& w, const PacingConfig& pacing) {
  w.begin_object();
  w.member("min_mutation_interval_ms", pacing.min_mutation_interval_ms);
  w.member("retry_backoff_ms", pacing.retry_backoff_ms);
  w.member("retry_budget_ms", pacing.retry_budget_ms);
  w.end_object();
}

// ---- Schemas --------------------------------------------------------------------

js::TypeDef column_name_schema() {
  // The body is given as a function beside the type's name, so the name can be used without
  // building the description first.
  return {"ColumnName", [] {
            return js::newtype(
                js::text(),
                "The name of a `Status` single-select option on the board.\n\nValidated on the "
                "way in rather than checked later, so a blank option name — which\nnothing on a "
                "board can be — is a state this type cannot hold.",
                {{"minLength", 1}});
          }};
}

js::TypeDef priority_option_name_schema() {
  // The minimum length rules out only the empty string. A name made of spaces fits the schema and
  // is caught by validate_priority_option_name when the value is read, so passing the schema alone
  // does not prove a name valid.
  return {"PriorityOptionName", [] {
            return js::newtype(
                js::text(),
                "The name of an option of the board's `Priority` single-select field.\n\n"
                "Validated on the way in, for the reason [`ColumnName`] is: nothing on a board "
                "can have a\nblank name.",
                {{"minLength", 1}});
          }};
}

js::TypeDef priority_mapping_schema() {
  return {"PriorityMappingConfig", [] {
            js::Record record(
                "Which option of the board's `Priority` field each priority lands on.\n\nOne "
                "member per level rather than a map, so a key that is not a level is refused "
                "where\nthe configuration is read, naming the levels there are. `none` is not a "
                "member: it is no\nvalue in the field, not an option of it.");
            // Says in the schema what closed() does in the reader; the two have to stay alike, or
            // a document could pass one and fail the other.
            record.closed();
            // The same four levels as in the reader and the writer. One added there needs adding
            // here too.
            for (const char* level : {"urgent", "high", "medium", "low"}) {
              std::string shipped(level);
              // Raises the first letter by ASCII arithmetic, which holds because each level starts
              // with a lower-case letter: u is 117, less 97 plus 65 is 85, which is U, so urgent
              // becomes Urgent.
              shipped[0] = static_cast<char>(shipped[0] - 'a' + 'A');
              // The default recorded is null and not the shipped name, since null and absence mean
              // the same to the reader. The shipped name is given in the description only.
              record.defaulted(level, js::nullable(js::ref(priority_option_name_schema())),
                               std::string("The option `") + level + "` lands on; `" + shipped +
                                   "` when absent.",
                               nlohmann::json(nullptr));
            }
            return record;
          }};
}

js::TypeDef metadata_field_schema() {
  return {"MetadataFieldConfig", [] {
            // Keeps to the reader's split of two required members and one with a default. The
            // empty array as the default for path matches what the writer does when it leaves an
            // empty path out.
            return js::record("One metadata value this source projects onto a board text field.")
                .closed()
                .required("field", js::text(),
                          "The name of the board text field the value is written to.")
                .required("key", js::text(),
                          "The top-level metadata key the value is read from. A key under the "
                          "reserved\n`veltrax.` prefix is refused.")
                .defaulted("path", js::array(js::text()),
                           "Object keys walked inside that key's value, outermost first. Absent "
                           "or empty, the\nkey's own value is the one projected. Left out of a "
                           "serialized entry when empty.",
                           nlohmann::json::array());
          }};
}

js::TypeDef pacing_schema() {
  return {"PacingConfig", [] {
            // One null shared by the three members as their default. It says that the member is
            // unset and the shipped number applies; it does not mean zero, which turns the
            // interval or the waiting off.
            const nlohmann::json none(nullptr);
            return js::record(
                       "How fast this source writes, and how long it waits out a rate-limit "
                       "refusal.\n\nConfigurable because a GitHub Enterprise installation sets "
                       "its own limits and an\noperator who has already been refused may want to "
                       "go slower still — not because the\ndefaults are guesses.")
                .closed()
                .defaulted("min_mutation_interval_ms", js::nullable(js::uint64()),
                           "Shortest interval between two content-creating mutations, in "
                           "milliseconds.\n\nZero sends them as fast as they are asked for, which "
                           "is what a fixture server on\nloopback wants and what no board on "
                           "github.com does. At most [`MAX_PACING_MS`].",
                           none)
                .defaulted("retry_backoff_ms", js::nullable(js::uint64()),
                           "First wait when a rate-limit refusal carries no hint, in "
                           "milliseconds. Each\nfurther wait of the same call doubles it. At most "
                           "[`MAX_PACING_MS`], and never\nzero while there is a budget to spend, "
                           "because a schedule of zero-length waits\nconsumes none of it and so "
                           "never ends.",
                           none)
                .defaulted("retry_budget_ms", js::nullable(js::uint64()),
                           "Total time one call may spend waiting out rate limits, in "
                           "milliseconds.\n\nZero reports the refusal rather than waiting at all. "
                           "At most [`MAX_PACING_MS`]:\nthe bound is what makes this a wait rather "
                           "than a hang.",
                           none);
          }};
}

js::TypeDef github_projects_config_type() {
  return {"GitHubProjectsConfig", [] {
            // No member is marked as required, in step with the reader, where all nine are
            // defaulted. The defaults do not all mean the same: an empty object for status_mapping
            // keeps the shipped option for each category, while null for priority_mapping means
            // that no priority is held at all. The nested types are brought in through js::ref, so
            // their members are described once, in their own functions above.
            return js::record(
                       "Configuration for one GitHub Projects v2 board.\n\nIt serializes to a "
                       "document this same type reads back as itself, so a caller writing a\n"
                       "configuration — a consumer filing onto a board it configures — can build "
                       "one here rather\nthan spell the shape again; an empty `metadata_fields` "
                       "is left out, as one never set.")
                .closed()
                .defaulted("owner", js::text(),
                           "Login of the user or organization which owns the board.", "")
                .defaulted("project_number", js::uint32(),
                           "The project number shown in the board's GitHub URL.", 0)
                .defaulted(
                    "repository", js::nullable(js::text()),
                    "`owner/name` of the repository this source creates an issue in when the "
                    "item's own\n`repositories` field does not decide it.\n\nAn item naming "
                    "exactly one repository is created there; a task or a document naming\nnone "
                    "or several is created in its parent project's repository; and a project, "
                    "or a\ntask or document with no parent, naming none or several is created "
                    "here. A board\nhas no repository of its own and `createIssue` requires one, "
                    "so a write without\nthis is refused naming the field. Reads never need it.",
                    nlohmann::json(nullptr))
                .defaulted("token_env", js::text(),
                           "Environment variable containing a fine-grained token with Projects "
                           "and Issues\nread/write plus Pull requests read-only access for every "
                           "repository represented on\nthe board.",
                           default_token_env())
                .defaulted("endpoint", js::text(),
                           "GraphQL endpoint. GitHub Enterprise installations may override it.",
                           default_endpoint())
                .defaulted(
                    "status_mapping", js::ref(api::status_mapping_schema()),
                    "Per-instance mapping from a status category to the option of the board's "
                    "one\n`Status` field it lands on, for a task and for a project.\n\nThe shared "
                    "`StatusMapping` grammar: each value is one option name for both kinds,\n"
                    "`null` to disable the category for both, or `{task, project}` naming it per "
                    "kind,\nwhere a kind left out leaves the category unmapped for that kind. A "
                    "category this\ndoes not mention keeps its shipped default for both kinds: "
                    "`backlog` to \"Backlog\",\n`todo` to \"Todo\", `queued` to \"Queued\", "
                    "`in-progress` to \"In Progress\", `done` to\n\"Done\" plus closed as "
                    "completed, `cancelled` to \"Cancelled\" plus closed as not\nplanned, and "
                    "`draft` and `unknown` unmapped. A category it does mention gets no\nshipped "
                    "default for a kind it leaves out. `done` and `cancelled` close the issue "
                    "for\neither kind. No two categories may name one option for the same kind, "
                    "ignoring case.\n`unknown` may name one existing option; every unknown word "
                    "then lands on it and\nreads back as `unknown` under its name. Unlike "
                    "`local-md`, this source cannot keep\neach unknown word because it never "
                    "creates board options.",
                    nlohmann::json::object())
                .defaulted(
                    "priority_mapping", js::nullable(js::ref(priority_mapping_schema())),
                    "Per-instance mapping from a task's priority to an option of this board's\n"
                    "single-select field named `Priority`.\n\nAbsent, this source holds no "
                    "priority: every task reads as `none`, and a write of any\nother priority is "
                    "refused before it reaches this board. Present, each of `urgent`,\n`high`, "
                    "`medium` and `low` it does not mention keeps its shipped default — "
                    "`Urgent`,\n`High`, `Medium` and `Low` — and an item with no value in the "
                    "`Priority` field reads\nas `none`, so writing `none` clears the value. "
                    "Option names match case-insensitively;\nno two levels may name one option. "
                    "Reads and writes never create the field or an\noption: `veltrax sources "
                    "fields <source> --apply` does, and a write naming one\nthe board lacks is "
                    "refused pointing there.",
                    nlohmann::json(nullptr))
                .defaulted(
                    "metadata_fields", js::array(js::ref(metadata_field_schema())),
                    "Caller metadata values this source also writes to board text fields, so the "
                    "board can\nfilter on them.\n\nAbsent or empty, nothing is projected. Each "
                    "entry names a board text `field`, a\ntop-level metadata `key` and an "
                    "optional `path` of object keys walked inside that key's\nvalue. On every "
                    "item write — create, update and copy, of a task, a project or a\ndocument — "
                    "a string found there is written to the field, and nothing is sent when "
                    "the\nfield already holds it; nothing there, or `null`, clears the field when "
                    "it holds a\nvalue; any other JSON type is refused before any mutation. The "
                    "metadata comment in the\nissue body stays the one home of the value, and "
                    "every read reports metadata from it.\nReads and writes never create the "
                    "field: `veltrax sources fields <source>\n--apply` does, as a text field, "
                    "and a write to a board lacking it, or holding a\nnon-text field of that "
                    "name, is refused pointing there.",
                    nlohmann::json::array())
                .defaulted("pacing", js::ref(pacing_schema()),
                           "How fast this source writes, and how long it waits out a rate-limit "
                           "refusal.\n\nEvery field keeps its shipped default when it is absent, "
                           "and the defaults are\nGitHub's own published limits rather than "
                           "taste. See [`Pacing`].",
                           platform::to_value(PacingConfig{}));
          }};
}

nlohmann::json github_projects_config_schema() {
  // Makes a document of its own from the outermost type; the nested types belong to it through the
  // references that type holds, so they need no mention here.
  return js::root_schema(github_projects_config_type());
}

}  // namespace veltrax::github
