// The bundle's roots: how each is named and shaped, and which documents each
// accepts. The oracle test below writes its verdicts for python3-jsonschema to
// check, with every root for the meta-schema check.
#include "veltrax-core/schema/roots.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/json_schema/builder.hpp"
#include "platform/json_schema/validator.hpp"
#include "platform/json_write.hpp"
#include "veltrax-core/engine/policy.hpp"
#include "veltrax-core/subprocess/handshake.hpp"
#include "veltrax-plugin-api/capability.hpp"
#include "veltrax-plugin-api/comment_json.hpp"
#include "veltrax-plugin-api/error.hpp"
#include "veltrax-plugin-api/metering.hpp"
#include "veltrax-plugin-api/served_write.hpp"
#include "veltrax-plugin-api/work.hpp"
#include "veltrax-plugin-api/work_json.hpp"

namespace veltrax::core::schema {
namespace {

using nlohmann::json;
namespace js = platform::json_schema;

// Built once, on the first call, and shared by every test below; later calls return the same map.
// Filling by `out[root.name]` means a repeated name would silently replace the earlier schema, so
// uniqueness has to be checked on `schema_roots()` itself and not on this map. Iteration runs in
// name order, not in list order.
const std::map<std::string, json>& roots() {
  static const std::map<std::string, json> built = [] {
    std::map<std::string, json> out;
    for (const auto& root : schema_roots()) out[root.name] = js::root_schema(root.type());
    return out;
  }();
  return built;
}

// The reference points into the static map, so callers may hold it for as long as they like. An
// unknown name throws, which makes a misspelt root in a case table fail its test instead of
// reading as an empty schema.
const json& root(const std::string& name) {
  const auto found = roots().find(name);
  if (found == roots().end()) throw std::runtime_error("no root " + name);
  return found->second;
}

// Every `$ref` anywhere within `schema`.
void collect_refs(const json& schema, std::set<std::string>& refs) {
  // Walks the JSON tree and never follows a reference, so a schema that refers to itself still
  // ends. Scalars match neither branch and stop the descent, and the set folds repeated references
  // into one.
  if (schema.is_object()) {
    for (const auto& [key, value] : schema.items()) {
      // The string check separates a reference from a property that happens to be called `$ref`,
      // whose value would be a schema object. The descent below goes on either way.
      if (key == "$ref" && value.is_string()) refs.insert(value.get<std::string>());
      collect_refs(value, refs);
    }
  } else if (schema.is_array()) {
    for (const auto& value : schema) collect_refs(value, refs);
  }
}

TEST(SchemaRoots, NamesAreUniqueAndTheListIsComplete) {
  std::set<std::string> names;
  // `insert` returns false in `second` for a name already seen, so each repeat is reported by
  // name.
  for (const auto& root : schema_roots()) EXPECT_TRUE(names.insert(root.name).second) << root.name;
  // The count and the two end names pin the list. Adding or removing a root means changing 125
  // here, and a new first or last entry means changing the names below.
  EXPECT_EQ(schema_roots().size(), 125u);
  EXPECT_EQ(schema_roots().front().name, "Task");
  EXPECT_EQ(schema_roots().back().name, "CommentCopy");
}

TEST(SchemaRoots, TitlesAreSchemaNamesNotRootNames) {
  // Roots that are instances of a generic type, with the title each must carry. Several roots
  // share one title: `PageOfTask` and `PageOfComment` are both titled `Page`, so a title cannot be
  // used to tell roots apart.
  const std::map<std::string, std::string> renamed{
      {"PageOfTask", "Page"},
      {"PageOfComment", "Page"},
      {"PageOfDependencyEdge", "Page"},
      {"QualifiedTask", "Qualified"},
      {"QualifiedLabel", "Qualified"},
      {"QueryResponseOfQualifiedTask", "QueryResponse"},
      {"QueryResponseOfSearchHit", "QueryResponse"},
      {"SourceListings", "Array_of_SourceListing"},
  };
  for (const auto& [name, schema] : roots()) {
    const auto found = renamed.find(name);
    // Marks the names that look like generic instances, so that they are not required to be their
    // own title. `QualifiedEdge` and `QualifiedEndpoint` match the `Qualified` prefix too, but are
    // plain types and are put back under the own-name rule below. Any other match that is absent
    // from `renamed` has only its `$schema` checked, so a new instance needs an entry there to
    // have its title checked.
    const bool generic = name.starts_with("PageOf") || name.starts_with("Qualified") ||
                         name.starts_with("QueryResponseOf") || name == "SourceListings";
    if (found != renamed.end()) {
      EXPECT_EQ(schema["title"], found->second) << name;
    } else if (!generic || name == "QualifiedEdge" || name == "QualifiedEndpoint") {
      EXPECT_EQ(schema["title"], name) << name;
    }
    // Applies to each root whichever title branch it took, since every root is a document of its
    // own and must name its dialect.
    EXPECT_EQ(schema["$schema"], js::kDraft202012) << name;
  }
}

TEST(SchemaRoots, EveryReferenceResolvesAndEveryDefinitionIsUsed) {
  for (const auto& [name, schema] : roots()) {
    // Collected from the whole document, bodies under `$defs` included. A definition therefore
    // counts as used when another definition, or even its own body, refers to it.
    std::set<std::string> refs;
    collect_refs(schema, refs);
    // A root without `$defs` yields an empty object here, so the loops below need no special case:
    // any reference other than `#` then fails as missing.
    const json defs = schema.value("$defs", json::object());
    for (const auto& ref : refs) {
      // `#` is the root referring to itself, as a recursive type does. It always resolves and has
      // no entry under `$defs`.
      if (ref == "#") continue;
      // Must be an ASSERT: the next line cuts off exactly the eight characters of `#/$defs/`, so
      // `#/$defs/Task` becomes `Task`. A reference of another shape would be cut in the wrong
      // place, or throw if it were shorter than that.
      ASSERT_TRUE(ref.starts_with("#/$defs/")) << name << " " << ref;
      EXPECT_TRUE(defs.contains(ref.substr(8))) << name << " refers to missing " << ref;
    }
    for (const auto& [def, body] : defs.items()) {
      // The reverse direction: rebuilds the full reference from the definition's key and looks it
      // up, which catches definitions left behind after their last user is gone.
      EXPECT_TRUE(refs.contains("#/$defs/" + def)) << name << " never refers to " << def;
      // `title` and `$schema` belong to the root document alone; a definition is named by its key.
      EXPECT_FALSE(body.contains("title")) << name << " $defs " << def;
      EXPECT_FALSE(body.contains("$schema")) << name << " $defs " << def;
    }
    // Asks the schema, not `defs`, because `defs` is also empty when the key is absent. Leaving
    // `$defs` out is fine; writing it as an empty object is not.
    if (schema.contains("$defs")) {
      EXPECT_FALSE(defs.empty()) << name;
    }
  }
}

TEST(SchemaRoots, GenericInstancesAreToldApartByNumber) {
  // Both roots reach two instances of one generic type, which would collide under a single key.
  // The first keeps the plain name and the second gets a 2: `Qualified` wraps a `Task`,
  // `Qualified2` a `Project`. The references to `item` prove which is which, so swapping the order
  // in which the types are met would fail here.
  for (const char* name : {"SearchHit", "QueryResponseOfSearchHit"}) {
    const json& defs = root(name)["$defs"];
    // Asserted before indexing, because `operator[]` on a const json object must not be given a
    // key that is missing.
    ASSERT_TRUE(defs.contains("Qualified")) << name;
    ASSERT_TRUE(defs.contains("Qualified2")) << name;
    EXPECT_EQ(defs["Qualified"]["properties"]["item"]["$ref"], "#/$defs/Task") << name;
    EXPECT_EQ(defs["Qualified2"]["properties"]["item"]["$ref"], "#/$defs/Project") << name;
  }
  const json& hit = root("SearchHit");
  EXPECT_EQ(hit["oneOf"][0]["$ref"], "#/$defs/Qualified");
  // The branch requires `kind` beside its `$ref`, and in this dialect both apply. That is why the
  // document table refuses a `SearchHit` holding only `id` and `item`.
  EXPECT_EQ(hit["oneOf"][0]["required"], json::array({"kind"}));
  EXPECT_EQ(hit["oneOf"][1]["$ref"], "#/$defs/Qualified2");

  // Here the generic type is the root itself, so it must not appear again among its own
  // definitions; only the types it refers to do.
  const json& task = root("QualifiedTask");
  EXPECT_FALSE(task["$defs"].contains("Qualified"));
  EXPECT_TRUE(task["$defs"].contains("GlobalId"));
  EXPECT_TRUE(task["$defs"].contains("Task"));
  // Roots that refer to nothing carry no `$defs` key at all.
  for (const char* name : {"GlobalId", "OutputFormat"}) {
    EXPECT_FALSE(root(name).contains("$defs")) << name;
  }
}

TEST(SchemaRoots, RequiredOrdersFollowDeclarationAndFlattening) {
  // `pointer` is a JSON pointer into the root's schema, and `required` is the exact array expected
  // there. Arrays compare element by element, so the order of the names is tested as well as the
  // set.
  struct Case {
    std::string root;
    std::string pointer;
    json required;
  };
  // Each inner brace list becomes a JSON array, even with one element: `{"source"}` is
  // `["source"]`. For tagged types the fields shared by all branches sit in the outer `/required`,
  // while those of one branch sit under `/oneOf/N/required`, counted from zero. So `CopyOutcome`
  // requires `source` outside and, in its fourth branch, `action` and `destination`.
  const std::vector<Case> cases{
      {"Delivered", "/required", {"ticket", "deliverer"}},
      {"CopyOutcome", "/required", {"source"}},
      {"ExpectedWrite", "/$defs/WritePart/required", {"part", "fields"}},
      {"TaskDetail", "/required", {"items", "plan", "errors"}},
      {"DocumentDetail", "/required", {"items", "plan", "errors"}},
      {"ProjectDetail", "/required", {"items", "plan", "errors"}},
      {"CommentWritten", "/required", {"id", "body"}},
      {"TaskUpdated", "/required", {"id", "task", "written", "delivered"}},
      {"PublicWriteInput", "/required", {"destination"}},
      {"Failure", "/required", {"class", "kind", "message", "retry_after_seconds", "source"}},
      {"SourceListing", "/oneOf/1/required", {"state", "error"}},
      {"CopyOutcome", "/oneOf/3/required", {"action", "destination"}},
  };
  for (const auto& c : cases) {
    // `at` throws when the pointer leads nowhere, so a branch that has moved or gone fails the
    // test and cannot compare equal by accident.
    EXPECT_EQ(root(c.root).at(json::json_pointer(c.pointer)), c.required) << c.root << c.pointer;
  }
  // The tag must come first in every branch, ahead of the fields that the branch adds.
  const json& outcomes = root("Delivered")["oneOf"];
  ASSERT_EQ(outcomes.size(), 4u);
  for (const auto& outcome : outcomes) EXPECT_EQ(outcome["required"][0], "outcome");
  // With nothing required the key is left out, not written as an empty array. This agrees with the
  // table below, where `{}` is a valid `ExpectedWrite`.
  EXPECT_FALSE(root("ExpectedWrite").contains("required"));
}

// ---- Documents against their roots ----------------------------------------------

struct DocumentCase {
  // Name of the root to check against, as listed by `schema_roots()`; an unknown name throws in
  // the test that uses it.
  std::string root;
  std::string instance;  // `TASK`, `PROJECT`, `CAPS`, `ERROR` stand for written values
  // The verdict expected of the schema, and for protocol records also of the program's own reader.
  bool valid;
};

// Swaps the marker words for JSON produced by the program's own writer, so the schemas are tested
// against what is really written and not against a copy kept by hand. The replacement is plain
// text search: a marker inside a quoted string is replaced too, so cases must not use these
// capitals for anything else.
std::string spliced(std::string text) {
  api::Task task;
  task.id = "T-1";
  task.title = "A task";
  api::Project project;
  project.id = "P-1";
  project.title = "A project";
  const std::map<std::string, std::string> values{
      {"TASK", platform::to_compact(task)},
      {"PROJECT", platform::to_compact(project)},
      {"CAPS", platform::to_compact(api::Capabilities{})},
      {"ERROR", platform::to_compact(api::SourceError::unavailable("down"))},
  };
  for (const auto& [word, value] : values) {
    // Each search starts again from the beginning of the text, so a written value must not contain
    // its own marker or the loop would never end. Values put in earlier are also searched for the
    // markers that follow in map order, which is `CAPS`, `ERROR`, `PROJECT`, `TASK`.
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word)) {
      text.replace(at, word.size(), value);
    }
  }
  return text;
}

// `sha256:` plus 64 lowercase hex digits, 71 characters in all. The refused cases are cut from it:
// `substr(0, 70)` leaves 63 digits, adding `0` makes 65, and `substr(7)` drops the prefix so that
// another can be put in front.
constexpr const char* kDigest =
    "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Puts the same digest at every `DIGEST` marker, so a malformed one spoils all the digest fields
// of a case at once. Keys such as `body_digest` are lowercase and stay untouched. The digest
// passed in must not contain the marker itself, or the loop would not end.
std::string with_digest(const std::string& text, const std::string& digest = kDigest) {
  std::string out = text;
  for (auto at = out.find("DIGEST"); at != std::string::npos; at = out.find("DIGEST")) {
    // 6 is the length of `DIGEST` and has to change with the marker.
    out.replace(at, 6, digest);
  }
  return out;
}

// `source` and `retry_after_seconds` are null but present, because the `Failure` root requires all
// five keys. Two cases in the table drop one of them each and are refused.
const char* const kFailure =
    R"({"class":"refused","kind":"no-such-item","source":null,"message":"m","retry_after_seconds":null})";

// Works like `with_digest` for the `FAILURE` marker, whose length is the 7 below. It is applied
// when a case is checked, whereas digests are filled in while the table is built.
std::string failure_in(const std::string& text) {
  std::string out = text;
  for (auto at = out.find("FAILURE"); at != std::string::npos; at = out.find("FAILURE")) {
    out.replace(at, 7, kFailure);
  }
  return out;
}

// The plug-in protocol's own records: documents a plug-in written from the
// guide would send or receive.
std::vector<DocumentCase> protocol_record_cases() {
  // These rows are judged twice, by the program's readers and by the schemas, so a row belongs
  // here only if both must give the same answer. Some pairs mark fine limits: a `kind` of `" x "`
  // passes while one of blanks alone does not, and an unknown key such as `extra` is tolerated.
  // Only the markers known to `spliced` may be used, since the reader test applies nothing else.
  return {
      {"InitializeResult", R"({"protocol_version":2,"kind":"tickets","capabilities":CAPS})", true},
      {"InitializeResult",
       R"({"kind":" x ","capabilities":CAPS,"writes":"supported","meters":true,"statuses":null,)"
       R"("ends_commands":true,"comment_copies":false,"extra":1})",
       true},
      {"InitializeResult", R"({"protocol_version":2,"capabilities":CAPS})", false},
      {"InitializeResult", R"({"kind":"   ","capabilities":CAPS})", false},
      {"InitializeResult", R"({"kind":"k","capabilities":CAPS,"ends_commands":"yes"})", false},
      {"InitializeResult", R"({"kind":"k","capabilities":CAPS,"writes":"some"})", false},
      {"ItemWrite", R"({"target":null,"item":TASK})", true},
      {"ItemWrite",
       R"({"target":"T-1","item":PROJECT,"depends_on":[{"from":"x","to":"P-2","kind":"blocks"}]})",
       true},
      {"ItemWrite", R"({"target":"T-1"})", false},
      {"ItemWrite", R"({"item":TASK,"depends_on":null})", false},
      {"Metering", R"({"requests":3})", true},
      {"Metering",
       R"({"requests":3,"budgets":[{"budget":"graphql","unit":"points","measured":5}]})", true},
      {"Metering", R"({"budgets":[]})", false},
      {"Metering", R"({"requests":-1})", false},
      {"Metering", R"({"requests":1,"budgets":[{"budget":"rest"}]})", false},
      {"CommentCopy", R"({"body":"hi","origin":{"task":"a:T-1","id":"C-1"}})", true},
      {"CommentCopy", R"({"body":"hi"})", false},
      {"CommentCopy", R"({"body":"hi","origin":{"id":"C-1"}})", false},
  };
}

// Whether the program's own reader of a protocol record takes `instance`.
bool protocol_reader_takes(const std::string& root, const json& instance) {
  // The branches are chosen by root name and the last return handles whatever is left as a
  // `CommentCopy`. A new kind of protocol record therefore needs its own branch, or it would be
  // read as the wrong type.
  if (root == "InitializeResult") {
    return api::read_value<subprocess::InitializeResult>(instance).has_value();
  }
  if (root == "ItemWrite") {
    // One `ItemWrite` schema covers both tasks and projects, while the readers are separate types.
    // The schema's yes corresponds to either reader succeeding, and its no to both failing.
    return api::read_value<api::ItemWrite<api::Task>>(instance).has_value() ||
           api::read_value<api::ItemWrite<api::Project>>(instance).has_value();
  }
  if (root == "Metering") return api::read_value<api::Metering>(instance).has_value();
  return api::read_comment_copy(instance).has_value();
}

// A plug-in checked against the published schema is one the engine reads.
TEST(SchemaRoots, ProtocolRecordsReadAsTheirSchemasSay) {
  // The same rows reach the validator through `document_cases`. If schema and reader drift apart
  // on a row, one of the two tests must fail, whichever value `valid` holds.
  for (const auto& c : protocol_record_cases()) {
    const json instance = json::parse(spliced(c.instance));
    EXPECT_EQ(protocol_reader_takes(c.root, instance), c.valid) << c.root << " " << instance.dump();
  }
}

// Rows for the query, write, copy, configuration, cache and template roots, followed by the
// protocol records. Many refused rows differ from an accepted one in a single point, so that the
// failing rule is plain from the pair; keep that when adding rows.
std::vector<DocumentCase> document_cases() {
  // The inside of an object without its braces, so that rows can add keys such as `next` or
  // `assets` before closing it.
  const std::string empty_response = R"("items":[],"plan":{"per_source":[]},"errors":[])";
  const std::string plan =
      R"({"source":"a","kind":"in-memory","pushed_down":PD,"applied_locally":[],"emulated":[],"unavailable":[],"pages_fetched":N})";
  // Fills the two holes in `plan`. `PD` must go first and `pushed` must hold no capital `N`,
  // because the second search takes the first `N` in the text. With `[]` and `-1` the result ends
  // in `"pages_fetched":-1}`, which is refused as a count below zero.
  auto source_plan = [&](const std::string& pushed, const std::string& pages) {
    std::string out = plan;
    out.replace(out.find("PD"), 2, pushed);
    out.replace(out.find("N"), 1, pages);
    return out;
  };
  // An unfinished document that stops inside the first part. Each row that uses it adds the
  // remaining fields and then closes the part, the list, `result` and the root with `}]}}`.
  const std::string part = R"({"result":{"version":null,"parts":[{"part":"fields",)";
  // Accepted rows matter as much as refused ones, since they record what the schemas leave open.
  // `PageToken` and `GlobalId` take any of the strings tried, even `no colon`. `ProjectGraph`
  // takes version 1 or 2 but not -1 or 1.5, and a `group_by` of null but not an empty string. In
  // `CopyOutcome` the `action` decides the rest: `via` may be `created` only where the action is
  // `created`, and `updated` needs both `destination` and a `via`.
  std::vector<DocumentCase> cases{
      // Query output.
      {"QueryResponseOfQualifiedTask", "{" + empty_response + R"(,"next":null})", true},
      {"QueryResponseOfQualifiedTask", "{" + empty_response + "}", true},
      {"QueryResponseOfQualifiedTask", R"({"items":[],"next":null,"errors":[]})", false},
      {"SourcePlan", source_plan("[]", "0"), true},
      {"SourcePlan",
       R"({"source":"a","kind":"k","pushed_down":["label"],"applied_locally":["label"],"emulated":[],"unavailable":[],"pages_fetched":3})",
       true},
      {"SourcePlan", source_plan("[]", "-1"), false},
      {"SourcePlan", source_plan("[]", "1.5"), false},
      {"Predicate", R"("commented-since")", true},
      {"Predicate", R"("reverse-dependencies")", true},
      {"Predicate", R"("commented_since")", false},
      {"Predicate", R"("Label")", false},
      {"SearchHit", R"({"kind":"task","id":"a:T-1","item":TASK})", true},
      {"SearchHit", R"({"kind":"project","id":"a:P-1","item":PROJECT})", true},
      {"SearchHit", R"({"id":"a:T-1","item":TASK})", false},
      {"SourceListing", R"({"source":"a","kind":"k","state":"available","capabilities":CAPS})",
       true},
      {"SourceListing", R"({"source":"a","kind":"k","state":"available"})", false},
      {"SourceListing", R"({"source":"a","kind":"k","state":"unavailable","error":ERROR})", true},
      {"SourceListing", R"({"source":"a","kind":"k","state":"unavailable"})", false},
      {"SourceListing", R"({"source":"a","kind":"k","capabilities":CAPS})", false},
      {"PageToken", R"("not hex at all")", true},
      {"GlobalId", R"("no colon")", true},
      {"PageOfTask", R"({"items":[TASK]})", true},
      {"PageOfTask", R"({"items":[],"next":null})", true},
      // Project graph and failures.
      {"ProjectGraph",
       R"({"schema_version":2,"project":"a:P","direction":"td","nodes":[{"key":"n1","id":"a:T","title":"t","external":false,"group":"","missing":false}],"edges":[]})",
       true},
      {"ProjectGraph",
       R"({"schema_version":1,"project":"a:P","direction":"td","nodes":[{"key":"n1","id":"a:T","title":"t","external":false,"group":""}],"edges":[]})",
       false},
      {"ProjectGraph",
       R"({"schema_version":1,"project":"a:P","direction":"td","nodes":[],"edges":[{"from":"a:T","to":"a:U","kind":"related"}]})",
       true},
      {"ProjectGraph",
       R"({"schema_version":1,"project":"a:P","direction":"td","nodes":[],"edges":[{"from":"a:T","to":"a:U"}]})",
       false},
      {"ProjectGraph",
       R"({"schema_version":1,"project":"a:P","direction":"td","nodes":[],"edges":[{"from":"a:T","to":"a:U","kind":"after"}]})",
       false},
      {"ProjectGraph",
       R"({"schema_version":1,"project":"a:P","direction":"lr","group_by":null,"nodes":[],"edges":[]})",
       true},
      {"ProjectGraph",
       R"({"schema_version":-1,"project":"a:P","direction":"td","nodes":[],"edges":[]})", false},
      {"ProjectGraph",
       R"({"schema_version":1.5,"project":"a:P","direction":"td","nodes":[],"edges":[]})", false},
      {"ProjectGraph",
       R"({"schema_version":1,"project":"a:P","direction":"td","group_by":"","nodes":[],"edges":[]})",
       false},
      {"ProjectGraph",
       R"({"schema_version":1,"project":"a:P","direction":"auto","nodes":[],"edges":[]})", false},
      {"Failure", kFailure, true},
      {"Failure", R"({"class":"refused","kind":"k","message":"m","retry_after_seconds":null})",
       false},
      {"Failure", R"({"class":"refused","kind":"k","source":null,"message":"m"})", false},
      {"FailureClass", R"("transient")", true},
      {"FailureClass", R"("fatal")", false},
      {"FailureDocument", R"({"failure":FAILURE})", true},
      {"FailureDocument",
       R"({"failure":FAILURE,"result":{"version":"v2","parts":[]},"fallback":{"read":true,"reason":"r"},"spent":{"requests":1,"budgets":[]}})",
       true},
      // Write reports.
      {"TaskPrioritySet", R"({"id":"a:T","priority":"high"})", true},
      {"TaskPrioritySet",
       R"({"id":"a:T","priority":"high","result":null,"fallback":null,"spent":null})", true},
      {"TaskContentSet", R"({"id":"a:T"})", true},
      {"DeletedComment", R"({"deleted":"C-1","spent":null})", true},
      {"TaskUpdated", R"({"id":"a:T","task":TASK,"written":[],"delivered":[]})", true},
      {"TaskUpdated", R"({"id":"a:T","task":TASK,"written":["title","title"],"delivered":[]})",
       false},
      {"MetadataSet", R"({"id":"a:T","key":"team.unit","value":null})", true},
      {"MetadataSet", R"({"id":"a:T","key":"team.unit","value":[1,{"a":2}]})", true},
      {"MetadataSet", R"({"id":"a:T","key":"team.unit"})", false},
      {"CommentList", R"({"comments":[]})", true},
      {"CommentWritten", R"({"id":"C-1","body":"b"})", true},
      {"CommentWritten", R"({"body":"b","author":null})", false},
      {"CommentWritten", R"({"id":"C-1","author":null})", false},
      {"TaskDetail", "{" + empty_response + "}", true},
      {"TaskDetail", R"({"items":[],"errors":[],"comments":[]})", false},
      {"DocumentDetail", "{" + empty_response + R"(,"assets":[]})", true},
      {"DocumentDetail", R"({"plan":{"per_source":[]},"errors":[]})", false},
      {"ProjectDetail", "{" + empty_response + R"(,"assets":[]})", true},
      {"ProjectDetail", R"({"items":[],"plan":{"per_source":[]},"errors":[],"assets":{}})", false},
      {"Regenerated",
       with_digest(
           R"({"id":"a:T","digest":"DIGEST","body_digest":"DIGEST","changed":true,"body":""})"),
       true},
      {"Regenerated",
       with_digest(
           R"({"id":"a:T","digest":"DIGEST","body_digest":"DIGEST","changed":true,"body":""})",
           std::string(kDigest).substr(0, 70)),
       false},
      {"Regenerated",
       with_digest(
           R"({"id":"a:T","digest":"DIGEST","body_digest":"DIGEST","changed":true,"body":""})",
           "sha256:0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef"),
       false},
      // Delivery and boundary.
      {"TaskStatusSet", R"({"id":"a:T","status":{"category":"done","name":"Done"},"delivered":[]})",
       true},
      {"Delivered",
       R"({"ticket":"a:1","deliverer":"a:2","outcome":"written","from":"todo","to":"done"})", true},
      {"Delivered", R"({"ticket":"a:1","deliverer":"a:2","outcome":"written","from":"todo"})",
       false},
      {"Delivered", R"({"ticket":"a:1","deliverer":"a:2","outcome":"failed","failure":FAILURE})",
       true},
      {"Delivered", R"({"ticket":"a:1","deliverer":"a:2","from":"todo"})", false},
      {"Delivered",
       R"({"ticket":"a:1","deliverer":"a:2","outcome":"left","from":"done","pruned":["a:3"]})",
       true},
      {"RepositoryVisibility", R"("unknown")", true},
      {"RepositoryVisibility", R"("internal")", false},
      {"WriteVerdict", R"({"verdict":"pass"})", true},
      {"WriteVerdict", R"({"verdict":"pass","reason":"extra"})", true},
      {"WriteVerdict", R"({"verdict":"refuse"})", false},
      {"WriteVerdict", R"({"verdict":"unavailable","reason":"registry"})", true},
      // Copy reports.
      {"CopyReport", R"({"items":[]})", true},
      {"CopyReport", R"({"items":[],"references_rewritten":-1})", false},
      {"CopyReport", R"({"items":[],"delivers_rewritten":0.5})", false},
      {"CopyOutcome", R"({"source":"a:1","action":"created"})", true},
      {"CopyOutcome", R"({"source":"a:1","action":"created","destination":null,"via":"created"})",
       true},
      {"CopyOutcome", R"({"source":"a:1","action":"created","via":"link"})", false},
      {"CopyOutcome", R"({"source":"a:1","action":"updated","destination":"b:1","via":"created"})",
       false},
      {"CopyOutcome", R"({"source":"a:1","action":"updated","via":"link"})", false},
      {"CopyOutcome", R"({"source":"a:1","action":"updated","destination":"b:1"})", false},
      {"CopyOutcome", R"({"source":"a:1","action":"unchanged","destination":"b:1","via":"scan"})",
       true},
      {"CopyOutcome", R"({"source":"a:1","action":"orphaned"})", false},
      {"CopyOutcome", R"({"source":"a:1","action":"failed"})", false},
      {"CopyOutcome", R"({"source":"a:1","action":"failed","error":FAILURE})", true},
      {"CopyOutcome", R"({"source":"a:1","destination":"b:1"})", false},
      {"CopyOutcome",
       R"({"source":"a:1","action":"updated","destination":"b:1","via":"match","comments":{"added":-1,"edited":0,"deleted":0,"unchanged":0}})",
       false},
      {"CopyVia", R"("match")", true},
      {"CopyVia", R"("created")", false},
      {"CopyLink", R"("unrecorded")", true},
      {"CopyLink", R"("link")", false},
      // Configuration and credentials.
      {"SourceCacheConfig", R"({})", true},
      {"SourceCacheConfig", R"({"enabled":true,"dir":null})", true},
      {"SourceCacheConfig", R"({"enabled":true,"ttl":5})", false},
      {"WritePolicyConfig", R"({"visibility_command":null,"check_command":[]})", true},
      {"WritePolicyConfig", R"({"check_command":["c"],"registry":"r"})", false},
      {"OutputFormat", R"("json")", true},
      {"OutputFormat", R"("JSON")", false},
      {"SourceVisibility", R"("unknown")", true},
      {"CredentialLayer", R"("secrets-file")", true},
      {"CredentialLayer", R"("secrets_file")", false},
      {"SecretsReport", R"({"variables":[]})", true},
      {"ResolvedCredential", R"({"variable":"not a shell name","resolved_from":"environment"})",
       true},
      // Cache reports.
      {"CacheCleared", R"({"cleared":[]})", true},
      {"CacheCleared", R"({"cleared":[{"source":"a","dir":"/c","entries":0}]})", true},
      {"CacheCleared", R"({"cleared":[{"source":"a","dir":"/c","entries":-1}]})", false},
      {"CacheCleared", R"({"cleared":[{"source":"a","dir":"/c","entries":0.5}]})", false},
      {"CacheUse", R"({"served":"cache"})", true},
      {"CacheUse", R"({"served":"disk","bypassed":null})", false},
      {"ExpectedWrite", R"({})", true},
      {"ExpectedWrite", part + R"("outcome":"rejected","fields":{}}]}})", false},
      {"ExpectedWrite", part + R"("outcome":"rejected","error":"e","fields":{}}]}})", true},
      {"ExpectedWrite", part + R"("error":"e","fields":{}}]}})", false},
      {"ExpectedWrite", part + R"("outcome":"landed","fields":{"a":null,"b":[1]}}]}})", true},
      {"ExpectedWrite", R"({"result":{"parts":[]}})", true},
      {"ExpectedWrite", R"({"spent":{"requests":-1,"budgets":[]}})", false},
      {"ExpectedWrite",
       R"({"spent":{"requests":1,"budgets":[{"budget":"b","unit":"u","amount":1.5,"lower_bound":false}]}})",
       false},
      {"ExpectedWrite", R"({"fallback":{"read":false,"reason":"r"}})", true},
      // Templates.
      {"TemplateProvenance",
       with_digest(
           R"({"template":"/t.md","digest":"DIGEST","body_digest":"DIGEST","answers_digest":"DIGEST"})"),
       true},
      {"TemplateProvenance",
       with_digest(
           R"({"template":"/t.md","digest":"DIGEST","body_digest":"DIGEST","answers_digest":"DIGEST","x":1})"),
       false},
      {"TemplateProvenance",
       with_digest(R"({"template":"/t.md","digest":"DIGEST","body_digest":"DIGEST"})"), false},
      {"TemplateProvenance",
       with_digest(
           R"({"template":"/t.md","digest":"DIGEST","body_digest":"DIGEST","answers_digest":"DIGEST"})",
           std::string(kDigest).substr(0, 70)),
       false},
      {"TemplateProvenance",
       with_digest(
           R"({"template":"/t.md","digest":"DIGEST","body_digest":"DIGEST","answers_digest":"DIGEST"})",
           std::string(kDigest) + "0"),
       false},
      {"TemplateProvenance",
       with_digest(
           R"({"template":"/t.md","digest":"DIGEST","body_digest":"DIGEST","answers_digest":"DIGEST"})",
           "sha1:" + std::string(kDigest).substr(7)),
       false},
      {"TemplateProvenance",
       with_digest(
           R"({"template":"/t.md","digest":"DIGEST","body_digest":"DIGEST","answers_digest":"DIGEST"})",
           " " + std::string(kDigest)),
       false},
      {"TemplateVariables", R"({"template":"t","digest":"not a digest","variables":[]})", true},
      {"TemplateVariable",
       R"({"name":"n","description":"d","type":"string","required":true,"declared_in":"t.md"})",
       true},
      {"TemplateVariable",
       R"({"name":"n","description":"d","type":"list","items":"object","required":false,"default":null,"declared_in":"t.md"})",
       true},
      {"TemplateVariable",
       R"({"name":"n","description":"d","type":"float","required":true,"declared_in":"t.md"})",
       false},
      {"VariableType", R"("object")", true},
      {"ItemType", R"("text")", false},
      {"RenderedTemplate", R"({"body":"","digest":"d","answers":{}})", true},
      {"RenderedTemplate", R"({"body":"","digest":"d","answers":{"a":null}})", true},
      {"TemplateAnswers", R"({"a":null,"b":[1]})", true},
      {"TemplateAnswers", R"([])", false},
  };
  // Joins the two tables, so that protocol rows are held to their schemas here and to the readers
  // in the test above.
  for (const auto& c : protocol_record_cases()) cases.push_back(c);
  return cases;
}

// What the write boundary's own input schema says of the same documents.
std::vector<DocumentCase> public_write_cases() {
  // Kept apart from `document_cases` because each row is also put to a second schema, the
  // boundary's pinned input, which must give the same verdict. An empty or null `scope` is fine,
  // but `text` must be a list even for one entry.
  return {
      {"PublicWriteInput", R"({"destination":"public"})", true},
      {"PublicWriteInput",
       R"({"destination":"private","text":[],"paths":["p"],"metadata":["m"],"scope":null})", true},
      {"PublicWriteInput", R"({"destination":"public","scope":[]})", true},
      {"PublicWriteInput", R"({"destination":"public","scope":["h/o/n"],"extra":1})", false},
      {"PublicWriteInput", R"({"destination":"internal"})", false},
      {"PublicWriteInput", R"({"text":["t"]})", false},
      {"PublicWriteInput", R"({"destination":"public","text":"t"})", false},
  };
}

// Compiles every root, runs both tables through the validators and gathers the verdicts, which are
// written out only on request. An ordinary run therefore checks our validator against the tables
// alone.
TEST(JsonSchemaOracle, DocumentsAgainstTheirRoots) {
  // Holds two kinds of entry: a bare `schema` for each root, then `schema`, `instance` and `valid`
  // for each case. Whoever reads the file tells them apart by whether `instance` is present.
  json written = json::array();
  std::map<std::string, js::Validator> validators;
  for (const auto& [name, schema] : roots()) {
    auto compiled = js::Validator::compile(schema);
    // Stops the whole test, because the line below dereferences the result and the cases later
    // expect to find a validator for every root.
    ASSERT_TRUE(compiled) << name;
    validators.emplace(name, std::move(*compiled));
    written.push_back({{"schema", schema}});  // checked against the meta-schema only
  }
  // Returns the parsed instance so that the second loop can put the identical document to the
  // boundary validator without expanding the markers again.
  auto check = [&](const DocumentCase& c) {
    // Markers are expanded before parsing, since a bare `TASK` or `FAILURE` is not JSON. Text that
    // is still malformed throws here and is not counted as a refused document.
    const json instance = json::parse(spliced(failure_in(c.instance)));
    const bool ours = validators.at(c.root).accepts(instance);
    EXPECT_EQ(ours, c.valid) << c.root << " " << instance.dump();
    // Records what our validator answered, not what the table expects. The other implementation is
    // thus compared with real behaviour, and the entry is written even when the expectation above
    // has failed.
    written.push_back({{"schema", root(c.root)}, {"instance", instance}, {"valid", ours}});
    return instance;
  };
  for (const auto& c : document_cases()) check(c);
  for (const auto& c : public_write_cases()) {
    const json instance = check(c);
    // Uses the table's `valid` and not the first validator's answer, so each schema is reported
    // separately when it departs from the expected verdict.
    EXPECT_EQ(boundary_validator(BoundarySchemaPart::check_input).accepts(instance), c.valid)
        << "the pinned boundary input disagrees on " << instance.dump();
  }
  // The oracle test runs this test with a file to write our verdicts into.
  if (const char* path = std::getenv("VELTRAX_SCHEMA_VERDICTS")) {
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the test returns.
    std::ofstream(path) << written.dump(1) << "\n";
  }
}

}  // namespace
}  // namespace veltrax::core::schema
