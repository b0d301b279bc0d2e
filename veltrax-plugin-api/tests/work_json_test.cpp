/*
 * Fixes the JSON form of tasks, projects, documents and their smaller parts, including the exact
 * wording of refusals. Values are read by two routes, from a parsed tree and straight from text,
 * which mostly agree but differ on repeated members and surplus array elements. Writing also has
 * two routes: text keeps members in declaration order, a tree sorts them by name. Structures can
 * be read from an object or from an array by position, with different rules on what may be left
 * out. The helpers at the top parse input and turn a result into either a value or its refusal
 * message.
 */
#include "veltrax-plugin-api/work_json.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/json_text.hpp"
#include "platform/json_value.hpp"

namespace veltrax::api {
namespace {

using nlohmann::json;

// Parses into a tree and takes `value()` unchecked, so the input must be well-formed JSON;
// malformed text belongs in the `read_text` tests.
json parse(std::string_view text) {
  return platform::parse_json(text).value();
}

// The refusal of reading `text` as a T from a parsed value tree.
template <class T>
std::string value_refusal(std::string_view text) {
  auto read = read_value<T>(parse(text));
  if (read) return "(read)";
  return read.error().message;
}

// A refusal is recorded as a test failure and a default `T` is returned, so the rest of the test
// still runs. This needs `T` to be default-constructible.
template <class T>
T value_read(std::string_view text) {
  auto read = read_value<T>(parse(text));
  EXPECT_TRUE(read) << text << ": " << read.error().message;
  return read ? std::move(*read) : T{};
}

// Leaves out the members that have defaults in object form. `labels` has to be present even when
// empty.
constexpr std::string_view kMinimalTask =
    R"({"id": "T-1", "title": "Fix", "status": {"category": "todo", "name": "Todo"}, "labels": []})";

// `kMinimalTask` with `members` (JSON object text) merged over it.
std::string task_with(std::string_view members) {
  json task = parse(kMinimalTask);
  const json extra = parse(members);
  // Merging replaces whole top-level members: passing `status` discards the old category and name
  // together. The dumped text has its members in name order, whatever order the caller wrote.
  for (const auto& [name, value] : extra.items()) task[name] = value;
  return task.dump();
}

// Gives each of the eighteen members a value other than its default, so a member lost in writing
// or reading makes a round trip fail. The quotes in the title and the newline in the content also
// need escaping. A new member should be set here as well.
Task full_task() {
  Task task;
  task.id = "T-1";
  task.key = "ENG-1";
  task.title = "Fix \"it\"";
  task.content = "body\n";
  task.status = {StatusCategory::in_progress, "In Review"};
  task.priority = Priority::high;
  task.labels = {{"L1", "ui", "red"}, {"L2", "bug", std::nullopt}};
  task.project = "P-1";
  task.url = "https://example.test/T-1";
  task.location = Location::path("/tmp/t.md");
  task.created_at = platform::parse_rfc3339("2024-05-01T12:00:00.120Z").value();
  task.updated_at = platform::parse_rfc3339("2024-05-02T00:00:00Z").value();
  // Covers a fraction, an empty object under a reserved key and a null, which must survive as
  // values and not be dropped.
  task.metadata = {{"acme.n", 1.5}, {"veltrax.copies", json::object()}, {"x", nullptr}};
  task.repositories = {parse_repository_origin("host/acme/widgets").value()};
  task.delivers = {parse_task_ref("T-2").value(), parse_task_ref("work:T-3").value()};
  task.delivered_by = {parse_task_ref("other:T-9").value()};
  task.version = "v7";
  task.classification = Classification::private_;
  return task;
}

TEST(TaskJsonTest, MinimalObjectTakesDefaultsAndWritesFourteenMembers) {
  const Task task = value_read<Task>(kMinimalTask);
  EXPECT_EQ(task.priority, Priority::none);
  EXPECT_EQ(task.classification, Classification::public_);
  EXPECT_TRUE(task.metadata.empty() && task.repositories.empty() && task.delivers.empty() &&
              task.delivered_by.empty());
  EXPECT_FALSE(task.key || task.content || task.project || task.url || task.location ||
               task.created_at || task.updated_at || task.version);
  // An unset `key` or `url` is written as null, but an unset `version` is left out, as are empty
  // `delivers` and `delivered_by` and a `public` classification. That takes eighteen members down
  // to fourteen.
  EXPECT_EQ(platform::to_compact(task),
            R"({"id":"T-1","key":null,"title":"Fix","content":null,)"
            R"("status":{"category":"todo","name":"Todo"},"priority":"none","labels":[],)"
            R"("project":null,"url":null,"location":null,"created_at":null,"updated_at":null,)"
            R"("metadata":{},"repositories":[]})");
}

TEST(TaskJsonTest, FullTaskWritesInDeclarationOrderAsTextAndNameOrderAsValue) {
  const Task task = full_task();
  EXPECT_EQ(
      platform::to_compact(task),
      R"({"id":"T-1","key":"ENG-1","title":"Fix \"it\"","content":"body\n",)"
      R"("status":{"category":"in-progress","name":"In Review"},"priority":"high",)"
      R"("labels":[{"id":"L1","name":"ui","color":"red"},{"id":"L2","name":"bug","color":null}],)"
      R"("project":"P-1","url":"https://example.test/T-1","location":{"path":"/tmp/t.md"},)"
      R"("created_at":"2024-05-01T12:00:00.120Z","updated_at":"2024-05-02T00:00:00Z",)"
      R"("metadata":{"acme.n":1.5,"veltrax.copies":{},"x":null},)"
      R"("repositories":["host/acme/widgets"],"delivers":["T-2","work:T-3"],)"
      R"("delivered_by":["other:T-9"],"version":"v7","classification":"private"})");
  // The tree's object type sorts its names, so `classification` comes first here although it is
  // declared last.
  const json value = write_task(task);
  std::vector<std::string> names;
  for (auto& [name, member] : value.items()) names.push_back(name);
  EXPECT_EQ(names.front(), "classification");
  EXPECT_EQ(names.back(), "version");
}

TEST(TaskJsonTest, RoundTripsThroughEveryForm) {
  const Task task = full_task();
  // Comparing the result itself with `task` also fails on a refusal, so no separate success check
  // is needed.
  EXPECT_EQ(read_task(write_task(task)), task);
  EXPECT_EQ(read_text<Task>(platform::to_compact(task)), task);
  EXPECT_EQ(read_text<Task>(platform::to_indented(task)), task);
  // The array form holds the same members by position.
  json array = json::array();
  // The names are spelled out in declaration order because walking the tree would give
  // alphabetical order, which is not the positional one.
  for (const char* name :
       {"id", "key", "title", "content", "status", "priority", "labels", "project", "url",
        "location", "created_at", "updated_at", "metadata", "repositories", "delivers",
        "delivered_by", "version", "classification"}) {
    array.push_back(write_task(task)[name]);
  }
  EXPECT_EQ(read_task(array), task);
}

TEST(TaskJsonTest, InstantsOfEveryYearReadAndWriteBack) {
  // A signed 64-bit count of nanoseconds from 1970 spans only about 1677 to 2262, and all four
  // instants lie outside it, so such a representation would fail here. Fractions of three, six and
  // nine digits must come back as written, `.250` with its trailing zero.
  for (const std::string instant : {"0001-01-01T00:00:00Z", "1600-02-29T23:59:59.000001Z",
                                    "2300-01-01T00:00:00.250Z", "9999-12-31T23:59:59.999999999Z"}) {
    const std::string text =
        task_with(R"({"created_at": ")" + instant + R"(", "updated_at": ")" + instant + R"("})");
    const auto from_text = read_text<Task>(text);
    ASSERT_TRUE(from_text) << instant << ": " << from_text.error().message;
    // The tree route and the text route must produce the same instant.
    EXPECT_EQ(value_read<Task>(text), *from_text) << instant;
    const json written = write_task(*from_text);
    EXPECT_EQ(written["created_at"], instant);
    EXPECT_EQ(written["updated_at"], instant);
  }
  // One past the last instant of year 9999, by its offset.
  EXPECT_EQ(value_refusal<Task>(task_with(R"({"created_at": "9999-12-31T23:00:00-01:00"})")),
            "input is out of range");
}

TEST(TaskJsonTest, ObjectFormRefusals) {
  // Null is refused for `priority`, although leaving it out is fine, and for `labels`. Repeated
  // repositories are refused by exact text, but an element that is itself invalid is reported
  // first. A bare `"url"` fails because a location needs a value with its word, while an empty
  // object fails for not having exactly one key.
  const struct {
    std::string text;
    std::string refusal;
  } cases[] = {
      {R"({"id": "T-1", "title": "x", "status": {"category": "todo", "name": "T"}})",
       "missing field `labels`"},
      {R"({"labels": []})", "missing field `id`"},
      {task_with(R"({"priority": null})"), "invalid type: null, expected string or map"},
      {task_with(R"({"labels": null})"), "invalid type: null, expected a sequence"},
      {task_with(R"({"metadata": []})"), "invalid type: sequence, expected a map"},
      {task_with(R"({"repositories": "host/acme/w"})"),
       R"(invalid type: string "host/acme/w", expected a sequence)"},
      {task_with(R"({"repositories": ["h/o/a", "h/o/a"]})"),
       R"("h/o/a" is listed twice; a repository list names each origin once)"},
      // The origin check refuses the element before the list is checked.
      {task_with(R"({"repositories": ["h/o/a", "h/o/a.git", "h/o/a"]})"),
       R"("h/o/a.git" is not a normalized repository origin; use host/owner/name without a )"
       R"(scheme or .git suffix)"},
      {task_with(R"({"repositories": [5]})"), "invalid type: integer `5`, expected a string"},
      {task_with(R"({"delivers": ["", "T-2"]})"), "an empty string names no task"},
      {task_with(R"({"delivered_by": ["work:"]})"), R"("work:" names a source and no task in it)"},
      {task_with(R"({"created_at": "yesterday"})"), "input contains invalid characters"},
      {task_with(R"({"created_at": 5})"),
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
      {task_with(R"({"location": "url"})"), "invalid type: unit variant, expected newtype variant"},
      {task_with(R"({"location": {"file": "x"}})"),
       "unknown variant `file`, expected `url` or `path`"},
      {task_with(R"({"location": {"path": 5}})"), "invalid type: integer `5`, expected a string"},
      {task_with(R"({"location": {}})"), "invalid value: map, expected map with a single key"},
      // Present members are checked in name order: `classification` before `status`.
      {task_with(R"({"status": 1, "classification": "secret"})"),
       "unknown variant `secret`, expected `public` or `private`"},
      {task_with(R"({"status": {"category": "finished", "name": "x"}})"),
       "unknown variant `finished`, expected one of `draft`, `backlog`, `todo`, `queued`, "
       "`in-progress`, `done`, `cancelled`, `unknown`"},
      {task_with(R"({"priority": "p1"})"),
       "unknown variant `p1`, expected one of `none`, `urgent`, `high`, `medium`, `low`"},
      {task_with(R"({"status": {"category": "done"}})"), "missing field `name`"},
      {task_with(R"({"labels": [["1", "ui"]]})"),
       "invalid length 2, expected struct Label with 3 elements"},
      {R"("T-1")", R"(invalid type: string "T-1", expected struct Task)"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_refusal<Task>(c.text), c.refusal) << c.text;
}

TEST(TaskJsonTest, ObjectFormLeniencies) {
  // `Title` is not `title`, so it is skipped like any unknown member and its wrong type does not
  // matter. A status may be given by position, and a word as an object with a null value.
  const Task task = value_read<Task>(task_with(
      R"({"key": null, "version": null, "location": null, "Title": 1, "extra": {"a": [1]},)"
      R"( "classification": {"public": null}, "status": ["done", "Done"],)"
      R"( "delivers": ["T-2", "T-2"], "metadata": {"veltrax.copies": 1, "x": null, "": 2}})"));
  EXPECT_FALSE(task.key || task.version || task.location);
  EXPECT_EQ(task.classification, Classification::public_);
  EXPECT_EQ(task.status, (Status{StatusCategory::done, "Done"}));
  // Repeated task references are kept, unlike repeated repositories, which are refused.
  EXPECT_EQ(task.delivers.size(), 2u);
  // Reading a task does not apply the key rules of an update: the reserved `veltrax.copies` and
  // even an empty key are accepted.
  EXPECT_EQ(task.metadata.size(), 3u);
  EXPECT_EQ(task.metadata.at("x"), nullptr);
}

TEST(TaskJsonTest, ArrayFormLengths) {
  // id, key, title, content, status, priority, labels, project, url, location,
  // created_at, updated_at
  const json twelve =
      parse(R"(["T-1", null, "t", null, {"category": "todo", "name": "T"}, "low", [], null, null,)"
            R"( null, null, null])");
  // The reported number is the position of the first absent member that has no default, not always
  // the array's length. With one element, `key` at position 1 is defaulted and `title` at 2 is
  // missing, giving 2. With five, `priority` is defaulted and `labels` at 6 is missing; with nine,
  // `location` is defaulted and `created_at` at 10 is missing. The two timestamps must therefore
  // be present in an array, though an object may omit them.
  const struct {
    std::size_t length;
    std::string refusal;
  } cases[] = {
      {0, "invalid length 0, expected struct Task with 18 elements"},
      {1, "invalid length 2, expected struct Task with 18 elements"},
      {5, "invalid length 6, expected struct Task with 18 elements"},
      {9, "invalid length 10, expected struct Task with 18 elements"},
      {11, "invalid length 11, expected struct Task with 18 elements"},
      {12, ""},
  };
  for (const auto& c : cases) {
    json array = json::array();
    for (std::size_t i = 0; i < c.length; ++i) array.push_back(twelve[i]);
    auto read = read_task(array);
    if (c.refusal.empty()) {
      // Twelve elements are enough: everything from `metadata` onward takes its default.
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(read->priority, Priority::low);
      EXPECT_EQ(read->classification, Classification::public_);
    } else {
      EXPECT_EQ(read.error(), c.refusal) << c.length;
    }
  }
  json nineteen = twelve;
  while (nineteen.size() < 19) nineteen.push_back(nullptr);
  // Positions 12 to 17 must hold valid values, or a type error would be reported before the
  // surplus element. Position 16, `version`, may stay null.
  nineteen[12] = json::object();
  nineteen[13] = nineteen[14] = nineteen[15] = json::array();
  nineteen[17] = "public";
  EXPECT_EQ(read_task(nineteen).error(), "invalid length 19, expected fewer elements in array");
  // From text the extra element is a syntax error.
  EXPECT_EQ(read_text<Task>(nineteen.dump()).error().message.substr(0, 19), "trailing characters");
}

TEST(ProjectDocumentJsonTest, ArrayFormLengths) {
  const json nine =
      parse(R"(["P-1", "t", null, {"category": "todo", "name": "T"}, [], null, null, null, null])");
  // The same counting as for tasks, with other positions. Six elements report 7, since `location`
  // at 6 is defaulted and `created_at` at 7 is not. Five report 5, because `url` has no default in
  // this form.
  const struct {
    std::size_t length;
    std::string project_refusal;
  } cases[] = {
      {0, "invalid length 0, expected struct Project with 12 elements"},
      {5, "invalid length 5, expected struct Project with 12 elements"},
      {6, "invalid length 7, expected struct Project with 12 elements"},
      {7, "invalid length 7, expected struct Project with 12 elements"},
      {8, "invalid length 8, expected struct Project with 12 elements"},
      {9, ""},
  };
  for (const auto& c : cases) {
    json array = json::array();
    for (std::size_t i = 0; i < c.length; ++i) array.push_back(nine[i]);
    auto project = read_project(array);
    if (c.project_refusal.empty()) {
      EXPECT_TRUE(project) << project.error();
    } else {
      EXPECT_EQ(project.error(), c.project_refusal);
    }
  }
  // A document has `project` where a project has `status`.
  json document = nine;
  // Position 3 held a status object; a document takes a plain project id there, and the other
  // positions line up.
  document[3] = "P-9";
  auto read = read_document(document);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->project, "P-9");
  // Dropping `updated_at` shows that documents also need both timestamps in array form.
  document.erase(8);
  EXPECT_EQ(read_document(document).error(),
            "invalid length 8, expected struct Document with 12 elements");
}

TEST(ProjectDocumentJsonTest, RoundTripAndLeaveOuts) {
  Project project;
  project.id = "P-1";
  project.title = "Plan";
  project.status = {StatusCategory::backlog, "Later"};
  project.location = Location::url("https://example.test/p");
  // Eleven of the twelve members are written, because the public classification is left out.
  EXPECT_EQ(platform::to_compact(project),
            R"({"id":"P-1","title":"Plan","content":null,)"
            R"("status":{"category":"backlog","name":"Later"},"labels":[],"url":null,)"
            R"("location":{"url":"https://example.test/p"},"created_at":null,)"
            R"("updated_at":null,"metadata":{},"repositories":[]})");
  // Set to a non-default value so that the round trip covers the member omitted above.
  project.classification = Classification::private_;
  EXPECT_EQ(read_project(write_project(project)), project);

  Document document;
  document.id = "D-1";
  document.title = "Notes";
  document.project = "P-1";
  document.metadata = {{"acme.a", json::array({1, "two"})}};
  EXPECT_EQ(read_text<Document>(platform::to_indented(document)), document);
  // A document has no status; a `status` member is skipped.
  auto with_status = write_document(document);
  // 7 would not be a valid status, so success shows that the member is skipped without being
  // looked at.
  with_status["status"] = 7;
  EXPECT_EQ(read_document(with_status), document);
  EXPECT_EQ(value_refusal<Document>(R"({"id": "D", "labels": []})"), "missing field `title`");
}

TEST(LabelStatusJsonTest, FormsAndRefusals) {
  // The misspelt `colour` is skipped, leaving `color` unset without any error.
  EXPECT_EQ(value_read<Label>(R"({"id": "1", "name": "ui", "colour": "red"})"),
            (Label{"1", "ui", std::nullopt}));
  // The null holds the place of `color`: a two-element array is refused, although an object may
  // leave `color` out.
  EXPECT_EQ(value_read<Label>(R"(["A", "B", null])"), (Label{"A", "B", std::nullopt}));
  // Parsing into a tree keeps the last of two equal names, so the reader cannot notice the repeat.
  // Reading straight from text, tested below, refuses it.
  EXPECT_EQ(value_read<Label>(R"({"id": "1", "id": "2", "name": "ui"})").id, "2");
  const struct {
    std::string_view text;
    std::string refusal;
  } cases[] = {
      {R"({"name": "ui"})", "missing field `id`"},
      {R"({"id": 5, "name": 6})", "invalid type: integer `5`, expected a string"},
      {R"({"id": "1", "name": null})", "invalid type: null, expected a string"},
      {R"(["1", "ui", null, 4])", "invalid length 4, expected fewer elements in array"},
      {R"("ui")", R"(invalid type: string "ui", expected struct Label)"},
      {"null", "invalid type: null, expected struct Label"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_refusal<Label>(c.text), c.refusal) << c.text;
  EXPECT_EQ(
      read_text<Label>(R"({"id": "1", "name": "a", "name": "b"})").error().message.substr(0, 22),
      "duplicate field `name`");
  EXPECT_EQ(value_refusal<Status>("{}"), "missing field `category`");
  EXPECT_EQ(value_refusal<Status>(R"(["done"])"),
            "invalid length 1, expected struct Status with 2 elements");
  EXPECT_EQ(platform::to_compact(Label{"1", "ui", std::nullopt}),
            R"({"id":"1","name":"ui","color":null})");
}

TEST(WordJsonTest, StringOrSingleKeyObject) {
  EXPECT_EQ(value_read<StatusCategory>(R"("done")"), StatusCategory::done);
  // The object form has the word as its single key and null as its value.
  EXPECT_EQ(value_read<StatusCategory>(R"({"done": null})"), StatusCategory::done);
  EXPECT_EQ(value_read<RepositoryVisibility>(R"({"private": null})"),
            RepositoryVisibility::private_);
  EXPECT_EQ(value_read<Direction>(R"({"depended-on-by": null})"), Direction::depended_on_by);
  EXPECT_EQ(value_read<DependencyKind>(R"("related")"), DependencyKind::related);
  // Each row calls `value_refusal` for its own type, which is why the results are stored as
  // strings and not as inputs. Matching is exact in case and punctuation: `Done` and `depends_on`
  // are both unknown. The wording changes with the number of choices, "`a` or `b`" for two and
  // "one of" for more.
  const struct {
    std::string refusal;
    std::string actual;
  } cases[] = {
      {"unknown variant `Done`, expected one of `draft`, `backlog`, `todo`, `queued`, "
       "`in-progress`, `done`, `cancelled`, `unknown`",
       value_refusal<StatusCategory>(R"("Done")")},
      {"invalid type: integer `1`, expected unit", value_refusal<StatusCategory>(R"({"done": 1})")},
      {"invalid value: map, expected map with a single key",
       value_refusal<StatusCategory>(R"({"done": null, "todo": null})")},
      {"invalid type: integer `3`, expected string or map", value_refusal<Priority>("3")},
      {"unknown variant `internal`, expected one of `public`, `private`, `unknown`",
       value_refusal<RepositoryVisibility>(R"("internal")")},
      {"unknown variant `depends_on`, expected `depends-on` or `depended-on-by`",
       value_refusal<Direction>(R"("depends_on")")},
      {"unknown variant `block`, expected `blocks` or `related`",
       value_refusal<DependencyKind>(R"("block")")},
      {"unknown variant `restricted`, expected `public` or `private`",
       value_refusal<Classification>(R"("restricted")")},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.refusal);
}

TEST(DependencyEdgeJsonTest, FormsAndRefusals) {
  const DependencyEdge edge = value_read<DependencyEdge>(R"(["A", "B", "related"])");
  // A bare string is read as a local endpoint of kind task; naming a project takes the object
  // form.
  EXPECT_EQ(edge.from, DependencyEndpoint::local("A", ItemKind::task));
  EXPECT_EQ(edge.to, DependencyEndpoint::local("B", ItemKind::task));
  EXPECT_EQ(edge.kind, DependencyKind::related);
  EXPECT_EQ(value_refusal<DependencyEdge>(R"({"from": "T-1", "to": "T-2"})"),
            "missing field `kind`");
  EXPECT_EQ(value_refusal<DependencyEdge>(R"(["T-1", "T-2"])"),
            "invalid length 2, expected struct DependencyEdge with 3 elements");
  // An endpoint may be a string or an object, and 5 is neither. The message therefore names no
  // expected type, only that no form matched.
  EXPECT_EQ(value_refusal<DependencyEdge>(R"({"from": 5, "to": "T-2", "kind": "blocks"})"),
            "data did not match any variant of untagged enum Wire");
  EXPECT_EQ(read_text<DependencyEdge>(R"({"from": "A", "from": "B", "to": "C", "kind": "blocks"})")
                .error()
                .message.substr(0, 22),
            "duplicate field `from`");

  const DependencyEdge written{DependencyEndpoint::local("A", ItemKind::task),
                               parse_dependency_endpoint("work:P-1", ItemKind::project).value(),
                               DependencyKind::blocks};
  // Endpoints are written in object form even for a task, where the bare string would read back
  // the same. The text keeps `from`, `to`, `kind`, while the tree below sorts `kind` before `to`.
  EXPECT_EQ(platform::to_compact(written),
            R"({"from":{"id":"A","kind":"task"},"to":{"id":"work:P-1","kind":"project"},)"
            R"("kind":"blocks"})");
  EXPECT_EQ(write_dependency_edge_value(written).dump(),
            R"({"from":{"id":"A","kind":"task"},"kind":"blocks",)"
            R"("to":{"id":"work:P-1","kind":"project"}})");
  EXPECT_EQ(read_dependency_edge_value(write_dependency_edge_value(written)), written);
  // Null is a successful read of an absent list, which differs from both a refusal and an empty
  // list.
  EXPECT_EQ(read_text<std::optional<std::vector<DependencyEdge>>>("null"), std::nullopt);
}

// Written compact, indented and as a value tree, `value` reads back equal.
template <class T>
void expect_round_trip(const T& value) {
  EXPECT_EQ(read_text<T>(platform::to_compact(value)), value) << platform::to_compact(value);
  EXPECT_EQ(read_text<T>(platform::to_indented(value)), value) << platform::to_compact(value);
  EXPECT_EQ(read_value<T>(platform::to_value(value)), value) << platform::to_compact(value);
}

TEST(RoundTripTest, EveryFieldTypeReadsBackWhatItWrote) {
  // The accented letter checks that non-ASCII text survives both writers.
  expect_round_trip(Label{"L-1", "ui \u00e9", "#ff0000"});
  // An empty id is accepted; the reader requires the member, not some text in it.
  expect_round_trip(Label{"", "x", std::nullopt});
  expect_round_trip(Status{StatusCategory::cancelled, "Won't do"});
  expect_round_trip(Location::url("https://example.test/a?b=c"));
  expect_round_trip(Location::path("/srv/tasks/t.md"));
  // The cast relies on the enumerators counting up from 0 in step with the word table. With a gap,
  // the loop would test values that have no word.
  for (std::size_t i = 0; i < kStatusCategoryWords.size(); ++i) {
    expect_round_trip(static_cast<StatusCategory>(i));
  }
  for (std::size_t i = 0; i < kPriorityWords.size(); ++i)
    expect_round_trip(static_cast<Priority>(i));
  expect_round_trip(Classification::private_);
  expect_round_trip(DependencyKind::related);
  expect_round_trip(Direction::depended_on_by);
  expect_round_trip(ItemKind::project);
  expect_round_trip(RepositoryVisibility::unknown);
  expect_round_trip(SourceName::create("my-source-2").value());
  // The second colon checks that writer and reader agree on where the source name ends.
  expect_round_trip(parse_task_ref("work:a:b").value());
  expect_round_trip(parse_repository_origin("host/group/sub/name").value());
  expect_round_trip(parse_dependency_endpoint("work:P-1", ItemKind::project).value());
}

TEST(StatusWordsTest, HandshakeWords) {
  // The order is part of the expectation, so reordering the words fails this test.
  EXPECT_EQ(all_status_words(),
            (std::vector<std::string>{"draft", "backlog", "todo", "queued", "in-progress", "done",
                                      "cancelled", "unknown"}));
  // An absent list counts as not including `queued`, the same as an empty one, and `Queued` does
  // not match because case matters.
  EXPECT_FALSE(statuses_include_queued(std::nullopt));
  EXPECT_FALSE(statuses_include_queued(std::vector<std::string>{}));
  EXPECT_FALSE(statuses_include_queued(std::vector<std::string>{"Queued"}));
  EXPECT_TRUE(statuses_include_queued(std::vector<std::string>{"todo", "queued"}));
}

}  // namespace
}  // namespace veltrax::api
