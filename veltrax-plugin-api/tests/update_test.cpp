/*
 * Exercises partial updates of a task from JSON to result. A `TaskUpdate` is read, checked for
 * metadata keys that are both set and removed, and applied to a held task, which gives a new task.
 * `changed_update_fields` then takes the update, the held task and the new one, and reports the
 * fields that the update named and that really differ. The conflict check is a separate call after
 * reading, because the reader accepts such an update. Further tests cover comparing dependency
 * edges and the JSON forms of the update, its field words and its outcome.
 */
#include <gtest/gtest.h>

#include "platform/json_value.hpp"
#include "veltrax-plugin-api/update.hpp"

namespace veltrax::api {
namespace {

using nlohmann::json;

// `value()` is taken without a check, so this helper and `ref` below suit only texts known to
// parse.
MetadataKey key(std::string_view text) {
  return MetadataKey::create(text).value();
}
TaskRef ref(std::string_view text) {
  return parse_task_ref(text).value();
}

// `content` is left unset, and the metadata holds an integer and a string. Later tests rely on
// both, so changing these values alters what counts as a change.
Task held_task() {
  Task task;
  task.id = "1";
  task.title = "Fix login";
  task.status = {StatusCategory::todo, "Todo"};
  task.priority = Priority::high;
  task.labels = {{"l1", "ui", std::nullopt}};
  task.project = "p1";
  task.metadata = {{"a.b", 1}, {"x.y", "keep"}};
  task.delivers = {ref("work:2"), ref("work:3")};
  task.delivered_by = {ref("work:9")};
  task.version = "v1";
  return task;
}

TEST(TaskUpdate, EmptyUpdateChangesNothing) {
  const Task held = held_task();
  const TaskUpdate update;
  const Task after = apply_task_update(held, update);
  EXPECT_EQ(after, held);
  EXPECT_TRUE(changed_update_fields(update, held, after).empty());
}

TEST(TaskUpdate, AppliesNamedMembersAndKeepsTheRest) {
  const Task held = held_task();
  TaskUpdate update;
  update.title = "Fix logout";
  update.content = "";
  update.status = Status{StatusCategory::done, "Done"};
  update.priority = Priority::none;
  // One existing key is overwritten, one new key is added with a null value, and `x.y` is dropped.
  // Removing `c.d`, which the task does not hold, is no error.
  update.metadata_set = {{key("a.b"), 1.0}, {key("n.new"), nullptr}};
  update.metadata_remove = {key("x.y"), key("c.d")};
  // An engaged but empty list means "clear it", whereas an unset optional would keep the two held
  // entries.
  update.delivers = std::vector<TaskRef>{};
  update.depends_on = std::vector<DependencyEdge>{};

  const Task after = apply_task_update(held, update);
  EXPECT_EQ(after.title, "Fix logout");
  EXPECT_EQ(after.content, std::optional<std::string>(""));
  EXPECT_EQ(after.status, (Status{StatusCategory::done, "Done"}));
  EXPECT_EQ(after.priority, Priority::none);
  // `n.new` stays as a key holding null: setting null stores a value and does not remove the key.
  EXPECT_EQ(after.metadata, (Metadata{{"a.b", 1.0}, {"n.new", nullptr}}));
  EXPECT_TRUE(after.delivers.empty());
  // Untouched by any update.
  EXPECT_EQ(after.id, held.id);
  EXPECT_EQ(after.labels, held.labels);
  EXPECT_EQ(after.project, held.project);
  EXPECT_EQ(after.delivered_by, held.delivered_by);
  EXPECT_EQ(after.version, held.version);

  // `depends_on` was named too but is missing from this set, since applying it leaves the task
  // itself as it was.
  EXPECT_EQ(changed_update_fields(update, held, after),
            (std::set<UpdatedField>{UpdatedField::title, UpdatedField::content,
                                    UpdatedField::status, UpdatedField::priority,
                                    UpdatedField::metadata, UpdatedField::delivers}));
}

TEST(TaskUpdate, ReportsOnlyNamedFieldsThatDiffer) {
  Task held = held_task();
  // A key that already holds null lets the cases below tell null over null from null over nothing.
  held.metadata.emplace("n.null", nullptr);
  // Runs apply and compare together against the same `held`, so the cases do not build on each
  // other.
  const auto changed = [&](TaskUpdate update) {
    return changed_update_fields(update, held, apply_task_update(held, update));
  };
  using Fields = std::set<UpdatedField>;
  const auto metadata_set = [](std::string_view k, json v) {
    TaskUpdate u;
    u.metadata_set.emplace(key(k), std::move(v));
    return u;
  };
  const auto metadata_remove = [](std::string_view k) {
    TaskUpdate u;
    u.metadata_remove.insert(key(k));
    return u;
  };
  const auto status = [](Status s) {
    TaskUpdate u;
    u.status = std::move(s);
    return u;
  };
  const auto delivers = [](std::vector<TaskRef> list) {
    TaskUpdate u;
    u.delivers = std::move(list);
    return u;
  };
  const auto title = [](std::string t) {
    TaskUpdate u;
    u.title = std::move(t);
    return u;
  };

  EXPECT_EQ(changed(metadata_set("a.b", 1)), Fields{});
  // nlohmann's own `==` calls integer 1 and float 1.0 equal, so the comparison must also look at
  // the number type to report this.
  EXPECT_EQ(changed(metadata_set("a.b", 1.0)), Fields{UpdatedField::metadata});
  EXPECT_EQ(changed(metadata_set("a.b", "1")), Fields{UpdatedField::metadata});
  // Going from no key to a null value is a change, while null over null on the next line is not.
  EXPECT_EQ(changed(metadata_set("n.new", nullptr)), Fields{UpdatedField::metadata});
  EXPECT_EQ(changed(metadata_set("n.null", nullptr)), Fields{});
  EXPECT_EQ(changed(metadata_remove("c.d")), Fields{});
  EXPECT_EQ(changed(metadata_remove("x.y")), Fields{UpdatedField::metadata});
  EXPECT_EQ(changed(status({StatusCategory::todo, "Todo"})), Fields{});
  // The category is the same and only the name differs, which is enough to count.
  EXPECT_EQ(changed(status({StatusCategory::todo, "Ready"})), Fields{UpdatedField::status});
  // `delivers` is compared in order: the same two references swapped are a change.
  EXPECT_EQ(changed(delivers({ref("work:3"), ref("work:2")})), Fields{UpdatedField::delivers});
  EXPECT_EQ(changed(delivers({ref("work:2"), ref("work:3")})), Fields{});
  EXPECT_EQ(changed(title("Fix login")), Fields{});

  // A field changed for another reason is not reported unless named.
  Task after = held;
  after.title = "Changed elsewhere";
  after.metadata["z.z"] = "new";
  // `after` has a new key `z.z`, yet metadata is not reported, because only keys named in the
  // update are compared: `a.b` is 1 on both sides.
  EXPECT_EQ(changed_update_fields(metadata_set("a.b", 1), held, after), Fields{});
  TaskUpdate edges;
  edges.depends_on = std::vector<DependencyEdge>{};
  // Dependency edges are not part of the comparison between tasks, so naming them neither alters
  // the task nor gets reported here.
  EXPECT_EQ(apply_task_update(held, edges), held);
  EXPECT_EQ(changed_update_fields(edges, held, held), Fields{});
}

// An unset optional and an empty string are distinct values, so the comparison must not treat both
// as "no content".
TEST(TaskUpdate, ContentFromAbsentToEmptyIsAChange) {
  Task held = held_task();
  held.content.reset();
  TaskUpdate update;
  update.content = "";
  const Task after = apply_task_update(held, update);
  EXPECT_EQ(changed_update_fields(update, held, after), std::set{UpdatedField::content});
}

TEST(TaskUpdate, RefusesAKeyBothSetAndRemoved) {
  TaskUpdate update;
  update.metadata_set = {{key("a.b"), 1}, {key("c.d"), 2}, {key("e.f"), 3}};
  EXPECT_TRUE(check_metadata_set_remove(update));
  update.metadata_remove = {key("a.b")};
  auto refused = check_metadata_set_remove(update);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            SourceError::refused("this update both sets and removes the metadata key a.b; next: "
                                 "name each key either to set or to remove, not both"));
  // The removals are given as `c.d`, `a.b`, `x.y`, but the message lists `a.b, c.d`: sorted,
  // without `x.y`, which is not being set, and with the plural "keys".
  update.metadata_remove = {key("c.d"), key("a.b"), key("x.y")};
  refused = check_metadata_set_remove(update);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            SourceError::refused("this update both sets and removes the metadata keys a.b, c.d; "
                                 "next: name each key either to set or to remove, not both"));
}

DependencyEdge edge(std::string to, DependencyKind kind = DependencyKind::blocks,
                    ItemKind to_kind = ItemKind::task) {
  return {DependencyEndpoint::local("self", ItemKind::task),
          DependencyEndpoint::local(std::move(to), to_kind), kind};
}

TEST(SameDependencyEdges, ComparesReducedEdgesAsMultisets) {
  const DependencyEdge e1 = edge("1");
  const DependencyEdge e2 = edge("2");
  // Differs from `e1` in both the id and the kind of its `from` end, and must still compare equal
  // to it.
  DependencyEdge other_from = e1;
  other_from.from = DependencyEndpoint::local("elsewhere", ItemKind::project);
  // `{e1, e1, e2}` and `{e1, e2, e2}` have equal length and the same distinct edges, so comparing
  // sizes and membership would wrongly match them; the counts must agree too. Order is ignored, as
  // is `from`, but the kind of the edge and of its `to` end both matter.
  const struct {
    std::vector<DependencyEdge> a;
    std::vector<DependencyEdge> b;
    bool same;
  } cases[] = {
      {{}, {}, true},
      {{e1, e2}, {e2, e1}, true},
      {{e1, e1}, {e1, e2}, false},
      {{e1, e1, e2}, {e1, e2, e2}, false},
      {{e1, e1, e2}, {e2, e1, e1}, true},
      {{e1}, {e1, e1}, false},
      {{e1}, {other_from}, true},
      {{e1}, {edge("1", DependencyKind::related)}, false},
      {{e1}, {edge("1", DependencyKind::blocks, ItemKind::project)}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_dependency_edges(c.a, c.b), c.same) << c.a.size() << " vs " << c.b.size();
  }
}

TEST(TaskUpdate, ReservedKeysAndRefusals) {
  EXPECT_EQ(copies_metadata_key().str(), "veltrax.copies");
  EXPECT_EQ(
      refuse_metadata_write("linear", "document"),
      SourceError::refused("the linear plugin cannot write a document's metadata on its own"));
}

// Returns the marker "(read)" on success, so an input that is unexpectedly accepted shows up as a
// message mismatch.
template <typename T>
std::string refusal(std::string_view text) {
  const auto read = read_value<T>(json::parse(text));
  return read ? std::string("(read)") : read.error().message;
}

TEST(TaskUpdateReader, EveryMemberIsDefaulted) {
  const TaskUpdate empty;
  // An empty array is a valid positional form with everything defaulted, null leaves `title`
  // unset, and the misspelt `titel` is skipped without an error.
  for (const char* text : {"{}", "[]", R"({"title": null})", R"({"titel": "x"})"}) {
    const auto read = read_value<TaskUpdate>(json::parse(text));
    ASSERT_TRUE(read) << text << ": " << read.error().message;
    EXPECT_EQ(*read, empty) << text;
  }
  const auto title_only = read_value<TaskUpdate>(json::parse(R"(["t"])"));
  ASSERT_TRUE(title_only);
  EXPECT_EQ(title_only->title, std::optional<std::string>("t"));

  const auto both = read_value<TaskUpdate>(
      json::parse(R"({"metadata_set": {"a.b": 1}, "metadata_remove": ["a.b", "a.b"]})"));
  ASSERT_TRUE(both);
  // The repeated `a.b` collapses to one entry because removals form a set.
  EXPECT_EQ(both->metadata_remove.size(), 1u);
  EXPECT_FALSE(check_metadata_set_remove(*both));
}

TEST(TaskUpdateReader, Refusals) {
  // Null is refused for the two metadata members although it is accepted for `title`. With `title`
  // and `content` both wrong, `content` is reported, since a parsed object is walked in name
  // order. The array case fills the eight positions validly, so the ninth element alone causes the
  // refusal.
  const struct {
    const char* input;
    std::string message;
  } cases[] = {
      {R"({"metadata_set": null})", "invalid type: null, expected a map"},
      {R"({"metadata_remove": null})", "invalid type: null, expected a sequence"},
      {R"({"metadata_remove": [1]})", "invalid type: integer `1`, expected a string"},
      {R"({"metadata_set": {"owner": 1}})", MetadataKey::create("owner").error()},
      {R"({"metadata_remove": ["veltrax.copies"]})", MetadataKey::create("veltrax.copies").error()},
      {R"({"title": 1, "content": 2})", "invalid type: integer `2`, expected a string"},
      {R"([null, null, null, null, {}, [], null, null, 1])",
       "invalid length 9, expected fewer elements in array"},
      {R"("x")", "invalid type: string \"x\", expected struct TaskUpdate"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal<TaskUpdate>(c.input), c.message) << c.input;
}

TEST(TaskUpdateReader, RoundTripsThroughTheWriter) {
  TaskUpdate update;
  update.content = "";
  update.priority = Priority::urgent;
  update.metadata_set = {{key("a.b"), json{{"x", 1.0}}}, {key("c.d"), nullptr}};
  update.metadata_remove = {key("e.f")};
  update.delivers = std::vector<TaskRef>{};
  const json written = platform::to_value(update);
  // Unset members are left out, while the empty `content` and `delivers` are written, because they
  // carry the instruction to clear. The order is alphabetical as this is a value tree.
  EXPECT_EQ(written.dump(), R"({"content":"","delivers":[],"metadata_remove":["e.f"],)"
                            R"("metadata_set":{"a.b":{"x":1.0},"c.d":null},"priority":"urgent"})");
  const auto read = read_value<TaskUpdate>(written);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, update);
  EXPECT_EQ(platform::to_compact(TaskUpdate{}), "{}");
}

TEST(UpdatedFieldReader, WordsAndOutcomes) {
  // Words are matched with exact case, so `Depends-On` does not match `depends-on`.
  EXPECT_EQ(refusal<UpdatedField>(R"("Depends-On")"),
            "unknown variant `Depends-On`, expected one of `title`, `content`, `status`, "
            "`priority`, `metadata`, `delivers`, `depends-on`");
  EXPECT_EQ(read_value<UpdatedField>(json::parse(R"({"metadata": null})")).value(),
            UpdatedField::metadata);
  EXPECT_EQ(refusal<UpdatedField>(R"({"metadata": 1})"),
            "invalid type: integer `1`, expected unit");

  const auto outcome = read_value<TaskUpdateOutcome>(
      json::parse(R"([{"id": "1", "title": "t", "status": {"category": "todo", "name": "T"},
                       "labels": []}, ["status", "title", "status"], ["work:2"]])"));
  ASSERT_TRUE(outcome) << outcome.error().message;
  // The input names `status` twice and before `title`; the set drops the repeat and is written
  // back with `title` first.
  EXPECT_EQ(outcome->written, (std::set{UpdatedField::title, UpdatedField::status}));
  EXPECT_EQ(platform::to_value(*outcome)["written"], (json{"title", "status"}));
  EXPECT_EQ(refusal<TaskUpdateOutcome>(
                R"([{"id": "1", "title": "t", "status": {"category": "todo", "name": "T"},
                     "labels": []}, {}, []])"),
            "invalid type: map, expected a sequence");
  EXPECT_EQ(refusal<TaskUpdateOutcome>("[]"),
            "invalid length 0, expected struct TaskUpdateOutcome with 3 elements");
  // The error comes from inside the nested task, whose `title` is missing, before the absence of
  // the outer members is reported.
  EXPECT_EQ(refusal<TaskUpdateOutcome>(R"({"task": {"id": "1"}})"), "missing field `title`");
}

}  // namespace
}  // namespace veltrax::api
