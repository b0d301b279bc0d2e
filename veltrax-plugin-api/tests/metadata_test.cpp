/*
 * Checks which metadata keys callers may create and how the records kept under `veltrax.` keys are
 * read from an item's metadata. The record tests build a one-entry Metadata with holding, pass it
 * to a reader and compare either the typed result or the exact refusal text. A missing record is
 * not an error: it reads as public, as an empty list or as no value, depending on the record.
 * Refusals mostly quote the stored value, so changing how values are printed changes these
 * expectations too.
 */
#include "veltrax-plugin-api/metadata.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/json_text.hpp"

namespace veltrax::api {
namespace {

// The reserved namespace is matched by case and as a whole segment, so "Veltrax.copies" and
// "veltraxx.a" are ordinary keys.
TEST(MetadataKeyTest, AcceptsNamespacedKeysUnchanged) {
  for (std::string_view text : {"acme.owner", "a.b.c", "Veltrax.copies", "veltraxx.a"}) {
    auto key = MetadataKey::create(text);
    ASSERT_TRUE(key) << text;
    EXPECT_EQ(key->str(), text);
  }
  // create refuses this same text as reserved, so code that needs the key gets it from copies().
  EXPECT_EQ(MetadataKey::copies().str(), "veltrax.copies");
}

// The checks run in a fixed order: a namespace is present, no segment is empty, the namespace is
// not reserved. "veltrax." fails the last two and gets the message about the empty segment. The
// empty string has no dot, so it counts as having no namespace, and the suggested name ends at
// `myapp.`.
TEST(MetadataKeyTest, RefusesWithTheTextOfTheFirstFailingCheck) {
  const auto no_namespace = [](std::string_view quoted, std::string_view hint) {
    return "the metadata key " + std::string(quoted) +
           " has no namespace: a key is `<namespace>.<name>`, two or more non-empty segments "
           "separated by dots; next: name it under a namespace of your own, such as `myapp." +
           std::string(hint) + "`";
  };
  const auto empty_segment = [](std::string_view quoted) {
    return "the metadata key " + std::string(quoted) +
           " has an empty segment: a key is `<namespace>.<name>`, two or more non-empty segments "
           "separated by dots; next: remove the extra dot";
  };
  const auto reserved = [](std::string_view quoted) {
    return "the metadata key " + std::string(quoted) +
           " is in the `veltrax.` namespace, which this product owns and keeps in step itself; "
           "next: name the key under a namespace of your own";
  };
  const struct {
    std::string_view text;
    std::string refusal;
  } cases[] = {
      {"owner", no_namespace(R"("owner")", "owner")},
      {"", no_namespace(R"("")", "")},
      {"acme.", empty_segment(R"("acme.")")},
      {".owner", empty_segment(R"(".owner")")},
      {"a..b", empty_segment(R"("a..b")")},
      {"veltrax.", empty_segment(R"("veltrax.")")},
      {"veltrax.copies", reserved(R"("veltrax.copies")")},
      {"veltrax.origin.x", reserved(R"("veltrax.origin.x")")},
  };
  for (const auto& c : cases) EXPECT_EQ(MetadataKey::create(c.text).error(), c.refusal) << c.text;
}

// The location is shown as the key and its segments joined by slashes, so {"team", ""} under
// acme.owner appears as "acme.owner/team/" with a trailing slash. Reserved keys pass here, as the
// first check shows.
TEST(MetadataLocationTest, RefusesAnEmptyKeyOrSegment) {
  const std::vector<std::string> fine{"team", "lead"};
  EXPECT_TRUE(check_metadata_location("veltrax.origin", fine));
  const std::vector<std::string> trailing{"team", ""};
  EXPECT_EQ(check_metadata_location("acme.owner", trailing).error(),
            "the metadata location \"acme.owner/team/\" has an empty key or segment; next: name a "
            "key, and a non-empty object key for each nested segment");
  EXPECT_EQ(check_metadata_location("", {}).error(),
            "the metadata location \"\" has an empty key or segment; next: name a key, and a "
            "non-empty object key for each nested segment");
}

// Passing true overwrites whatever the entry held, even a damaged value. Passing false removes the
// entry instead of writing "public", which works because a missing entry reads as public. Other
// keys stay as they were.
TEST(ClassificationRecordTest, WritesOnlyPrivate) {
  Metadata metadata{{"acme.x", 1}};
  classification_metadata_entry(true, metadata);
  EXPECT_EQ(metadata.at("veltrax.classification"), "private");
  metadata["veltrax.classification"] = "garbage";
  classification_metadata_entry(true, metadata);
  EXPECT_EQ(metadata.at("veltrax.classification"), "private");
  classification_metadata_entry(false, metadata);
  EXPECT_EQ(metadata, (Metadata{{"acme.x", 1}}));
}

using nlohmann::json;

json parse(std::string_view text) {
  return platform::parse_json(text).value();
}

// `value` is JSON text, so a string needs its own quotes: R"("private")" is a string, while a bare
// private would not parse.
Metadata holding(std::string_view key, std::string_view value) {
  return {{std::string(key), parse(value)}};
}

// Reading is looser than create by one key: "veltrax.copies" is accepted here, while
// "veltrax.origin" is refused with the same message create gives.
TEST(MetadataKeyJsonTest, OnlyTheCopiesKeyOfTheReservedNamespaceReads) {
  EXPECT_EQ(read_value<MetadataKey>(parse(R"("veltrax.copies")"))->str(), "veltrax.copies");
  EXPECT_EQ(read_value<MetadataKey>(parse(R"("acme.owner")"))->str(), "acme.owner");
  EXPECT_EQ(read_value<MetadataKey>(parse(R"("veltrax.origin")")).error().message,
            MetadataKey::create("veltrax.origin").error());
  EXPECT_EQ(read_value<MetadataKey>(parse(R"("owner")")).error().message,
            MetadataKey::create("owner").error());
  EXPECT_EQ(read_value<MetadataKey>(parse("5")).error().message,
            "invalid type: integer `5`, expected a string");
  // As the keys of a map, too.
  using KeyMap = std::map<MetadataKey, json>;
  // Map keys go through the same check as values: acme.a passes, and owner fails the read of the
  // map.
  EXPECT_EQ(read_value<KeyMap>(parse(R"({"acme.a": 1, "owner": 2})")).error().message,
            MetadataKey::create("owner").error());
  EXPECT_EQ(platform::to_compact(MetadataKey::copies()), R"("veltrax.copies")");
}

// The word may be stored as a string or as an object with a null value, so "private" and
// {"private": null} mean the same. {"private": 1} is refused, and the message prints the stored
// value as compact JSON, without the space after the colon.
TEST(ClassificationRecordTest, ReadsTheStoredWord) {
  EXPECT_EQ(classification_from_metadata({}), Classification::public_);
  EXPECT_EQ(classification_from_metadata(holding("veltrax.classification", R"("private")")),
            Classification::private_);
  EXPECT_EQ(classification_from_metadata(holding("veltrax.classification", R"({"private": null})")),
            Classification::private_);
  const struct {
    std::string_view value;
    std::string refusal;
  } cases[] = {
      {R"("confidential")",
       R"(veltrax.classification is "confidential"; it accepts only "public" or "private")"},
      {"5", R"(veltrax.classification is 5; it accepts only "public" or "private")"},
      {R"({"private": 1})",
       R"(veltrax.classification is {"private":1}; it accepts only "public" or "private")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classification_from_metadata(holding("veltrax.classification", c.value)).error(),
              c.refusal);
  }
}

// The stored order is kept, so "h/o/b" stays ahead of "h/o/a" and nothing is sorted. A repeated
// origin refuses the list rather than being dropped. "host/acme" fails because it has two parts
// where host/owner/name is needed.
TEST(RepositoriesRecordTest, ReadsTheStoredList) {
  EXPECT_EQ(repositories_from_metadata({}), std::vector<Repository>{});
  auto list = repositories_from_metadata(holding("veltrax.repositories", R"(["h/o/b", "h/o/a"])"));
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[0].str(), "h/o/b");
  const struct {
    std::string_view value;
    std::string refusal;
  } cases[] = {
      {R"(["h/o/a", "h/o/a"])",
       R"("h/o/a" is listed twice; a repository list names each origin once)"},
      {R"(["host/acme"])",
       R"(veltrax.repositories is not a list of repository origins: "host/acme" is not a )"
       R"(normalized repository origin; use host/owner/name without a scheme or .git suffix)"},
      {R"({"a": 1})",
       "veltrax.repositories is not a list of repository origins: invalid type: map, expected a "
       "sequence"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repositories_from_metadata(holding("veltrax.repositories", c.value)).error(),
              c.refusal);
  }
}

// The third argument is the kind of the item that owns the record, and the last is the kind its
// source can relate natively. "other:T-2" is a task but belongs to another source, and P-1 is
// local but a project, so both may be recorded. The edges start at T-1 and keep the order of the
// list.
TEST(RecordedEdgesTest, EdgesFromTheItemToEachFarEnd) {
  const auto work = SourceName::create("work").value();
  auto edges = DependencyEdge::recorded(
      holding("veltrax.depends_on", R"([{"id": "other:T-2", "kind": "task"},)"
                                    R"( {"id": "P-1", "kind": "project"}])"),
      work, ItemKind::task, "T-1", ItemKind::task);
  ASSERT_TRUE(edges) << edges.error();
  ASSERT_EQ(edges->size(), 2u);
  EXPECT_EQ((*edges)[0].from, DependencyEndpoint::local("T-1", ItemKind::task));
  EXPECT_EQ((*edges)[0].to.id(), "other:T-2");
  EXPECT_EQ((*edges)[0].kind, DependencyKind::blocks);
  EXPECT_EQ((*edges)[1].to, DependencyEndpoint::local("P-1", ItemKind::project));
  EXPECT_EQ(DependencyEdge::recorded({}, work, ItemKind::task, "T-1", ItemKind::task),
            std::vector<DependencyEdge>{});
}

// A far end is refused when it is in the item's own source and of the natively related kind. "T-2"
// and "work:T-2" both name such a task here, and the message repeats the spelling that was stored.
// The shape of the whole list is checked first: ["T-2", 5] is reported as malformed although its
// first entry alone would be refused as native.
TEST(RecordedEdgesTest, RefusesDamagedRecordsAndNativeRelations) {
  const auto work = SourceName::create("work").value();
  const std::string native_tail =
      ", which this source can relate natively; record it as this backend's own dependency and "
      "keep veltrax.depends_on for a far end no relationship here can name";
  const struct {
    std::string_view value;
    std::string refusal;
  } cases[] = {
      {R"(["T-2"])", "veltrax.depends_on on T-1 records T-2" + native_tail},
      {R"([{"id": "work:T-2", "kind": "task"}])",
       "veltrax.depends_on on T-1 records work:T-2" + native_tail},
      {R"("T-2")",
       R"(veltrax.depends_on is not a list of dependency endpoints: invalid type: string "T-2", )"
       "expected a sequence"},
      {R"(["T-2", 5])",
       "veltrax.depends_on is not a list of dependency endpoints: data did not match any variant "
       "of untagged enum Wire"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DependencyEdge::recorded(holding("veltrax.depends_on", c.value), work, ItemKind::task,
                                       "T-1", ItemKind::task)
                  .error(),
              c.refusal);
  }
  // A backend that relates no tasks natively may record them.
  EXPECT_TRUE(DependencyEdge::recorded(holding("veltrax.depends_on", R"(["T-2"])"), work,
                                       ItemKind::task, "T-1", ItemKind::project));
}

// Stricter than the classification reader: the object form {"task": null} is refused here, and a
// missing entry gives nullopt instead of a default kind.
TEST(ItemKindRecordTest, ReadsTheStoredWord) {
  EXPECT_EQ(item_kind_from_metadata({}), std::nullopt);
  EXPECT_EQ(item_kind_from_metadata(holding("veltrax.item_kind", R"("project")")),
            ItemKind::project);
  EXPECT_EQ(item_kind_from_metadata(holding("veltrax.item_kind", R"("document")")).error(),
            R"(veltrax.item_kind is "document"; it accepts only "project" or "task")");
  EXPECT_EQ(item_kind_from_metadata(holding("veltrax.item_kind", R"({"task": null})")).error(),
            R"(veltrax.item_kind is {"task":null}; it accepts only "project" or "task")");
}

// A null pointer stands for a missing list and gives an empty one. Ids are compared after the
// source is taken into account: under work, "T-2" and "work:T-2" are one task and are refused as a
// repeat, with both spellings quoted, while "T-2" and "other:T-2" are two tasks.
TEST(TaskRefListRecordTest, ReadsAndChecksTheList) {
  const auto work = SourceName::create("work").value();
  EXPECT_EQ(read_task_ref_list("veltrax.delivers", "T-1", work, nullptr), std::vector<TaskRef>{});
  const json fine = parse(R"(["T-2", "other:T-2"])");
  EXPECT_EQ(read_task_ref_list("veltrax.delivers", "T-1", work, &fine)->size(), 2u);
  const struct {
    std::string_view value;
    std::string refusal;
  } cases[] = {
      {R"("T-2")", R"(veltrax.delivers on task T-1 is "T-2", which is not a list of task ids)"},
      {"[7]", "veltrax.delivers on task T-1 holds 7, which is not a task id: it is not a string"},
      {R"([""])",
       R"(veltrax.delivers on task T-1 holds "", which is not a task id: an empty string names )"
       "no task"},
      {R"(["T-2", "work:T-2"])",
       "veltrax.delivers on task T-1 names work:T-2 more than once (as T-2 and work:T-2); name "
       "each task once"},
  };
  for (const auto& c : cases) {
    const json stored = parse(c.value);
    EXPECT_EQ(read_task_ref_list("veltrax.delivers", "T-1", work, &stored).error(), c.refusal);
  }
}

}  // namespace
}  // namespace veltrax::api
