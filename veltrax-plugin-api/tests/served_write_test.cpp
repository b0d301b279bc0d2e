// The write records of the plug-in protocol: what the host reads from a
// `write_task` / `write_document` request and what the engine sends.
#include "veltrax-plugin-api/served_write.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/json_text.hpp"
#include "veltrax-plugin-api/asset_json.hpp"

namespace veltrax::api {
namespace {

using nlohmann::json;

// Unwraps the result at once, so malformed test text stops the test instead of passing for a
// refusal by the reader under test.
json parse(std::string_view text) {
  return platform::parse_json(text).value();
}

// Holds just the members the read form of a task requires. It must never contain `@T` itself, or
// the substitution in `params` would not end.
constexpr std::string_view kTask =
    R"({"id": "", "title": "Fix", "status": {"category": "todo", "name": "Todo"}, "labels": []})";

// `text` with `@T` standing for the task object.
json params(std::string_view text) {
  std::string filled(text);
  // The search restarts from the beginning after each replacement, so a text may hold several
  // markers; 2 is the length of `@T`.
  for (auto at = filled.find("@T"); at != std::string::npos; at = filled.find("@T")) {
    filled.replace(at, 2, kTask);
  }
  return parse(filled);
}

// An accepted write gives "(read)", which matches none of the expected messages, so a case that
// wrongly succeeds shows up as a plain mismatch.
std::string refusal(std::string_view text) {
  auto read = read_served_task_write(params(text));
  return read ? "(read)" : read.error();
}

// The caller passes no digest: the payload must come back with its own `sha256`, which the
// recorded upload further down quotes. The bytes need not be a real image.
AssetPayload png(std::string_view name_text, std::string bytes) {
  return new_asset_payload(validate_asset_name(std::string(name_text)).value(), std::move(bytes));
}

TEST(ServedWriteRead, PlainWritesCreateOrOverwrite) {
  // Four spellings of a create: target left out, target null, the outer record as an array, and
  // the inner one as an array. In the inner array the places are target, item, depends_on, so
  // `[null, @T]` has no target.
  for (std::string_view text : {R"({"write": {"item": @T}})",
                                R"({"write": {"target": null, "item": @T, "depends_on": []}})",
                                R"([{"item": @T}])", R"({"write": [null, @T]})"}) {
    auto read = read_served_task_write(params(text));
    ASSERT_TRUE(read) << text << ": " << read.error();
    EXPECT_FALSE(read->write.target) << text;
    EXPECT_TRUE(read->write.depends_on.empty()) << text;
    EXPECT_EQ(read->write.item.title, "Fix") << text;
    EXPECT_FALSE(read->assets) << text;
  }

  // A target turns the write into an overwrite. The stray `unknown` member beside `write` must be
  // ignored, not refused.
  auto update = read_served_task_write(params(
      R"({"write": {"target": "T-7", "item": @T,
                    "depends_on": [{"from": "T-7", "to": "T-2", "kind": "related"}]},
          "unknown": 1})"));
  ASSERT_TRUE(update) << update.error();
  EXPECT_EQ(update->write.target, "T-7");
  ASSERT_EQ(update->write.depends_on.size(), 1U);
  EXPECT_EQ(update->write.depends_on[0].kind, DependencyKind::related);
  EXPECT_FALSE(update->assets);
}

TEST(ServedWriteRead, AssetsMakeAnAssetCarryingWriteEvenWhenEmpty) {
  // Whether `assets` is present decides, not whether it holds anything: an empty list still
  // engages the optional.
  auto empty = read_served_task_write(params(R"({"write": {"item": @T}, "assets": []})"));
  ASSERT_TRUE(empty) << empty.error();
  ASSERT_TRUE(empty->assets);
  EXPECT_TRUE(empty->assets->assets.empty());
  EXPECT_FALSE(empty->assets->recorded_assets);

  // The same distinction one level down: `{}` gives an empty map, whereas leaving the member off
  // gives no map.
  auto recorded = read_served_task_write(
      params(R"({"write": {"item": @T}, "assets": [], "recorded_assets": {}})"));
  ASSERT_TRUE(recorded) << recorded.error();
  ASSERT_TRUE(recorded->assets);
  EXPECT_EQ(recorded->assets->recorded_assets, AssetUploads{});

  // The array form may leave `assets` and `recorded_assets` off the end.
  auto array = read_served_task_write(params(R"([{"item": @T}, []])"));
  ASSERT_TRUE(array) << array.error();
  EXPECT_TRUE(array->assets);
}

TEST(ServedWriteRead, Refusals) {
  // Taken from the name validator itself, so the case below demands that its message is passed on
  // unchanged without fixing the wording here.
  const std::string directory_name = validate_asset_name(std::string("shots/x.png")).error();
  // Members that may be left out may still not be null: `depends_on`, `assets` and
  // `recorded_assets` all refuse it, and only `target` accepts it. In array form the outer record
  // has three places, so `[]` lacks the write and a fourth element is one too many, while `[null]`
  // has a target but no item.
  const struct {
    std::string_view params;
    std::string refusal;
  } cases[] = {
      {R"({"write": {"item": @T}, "recorded_assets": {}})",
       "a write carrying `recorded_assets` names its assets in `assets` "
       "(docs/plugin-protocol.md §4.9a)"},
      {R"({"write": {"item": @T, "depends_on": null}})", "invalid type: null, expected a sequence"},
      {R"({"write": {"item": @T}, "assets": null})", "invalid type: null, expected a sequence"},
      {R"({"write": {"item": @T}, "assets": [], "recorded_assets": null})",
       "invalid type: null, expected a map"},
      {R"({"write": {"item": @T}, "assets": [],
           "recorded_assets": {"shots/x.png": {"sha256": "s", "url": "u"}}})",
       directory_name},
      {R"({"assets": []})", "missing field `write`"},
      {R"({"write": {"target": "T-1"}})", "missing field `item`"},
      {R"({"write": {"target": 5, "item": @T}})", "invalid type: integer `5`, expected a string"},
      {R"([])", "invalid length 0, expected struct RawServedWrite with 3 elements"},
      {R"([{"item": @T}, [], {}, 4])", "invalid length 4, expected fewer elements in array"},
      {R"({"write": [null]})", "invalid length 1, expected struct ItemWrite with 3 elements"},
      {R"("write")", "invalid type: string \"write\", expected struct RawServedWrite"},
      {R"({"write": 3})", "invalid type: integer `3`, expected struct ItemWrite"},
      // The item's own reader speaks for it.
      {R"({"write": {"item": {"title": "Fix"}}})", "missing field `id`"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.params), c.refusal) << c.params;
}

TEST(ServedWriteWrite, MembersInNameOrderAndReadBack) {
  Task task = read_task(parse(kTask)).value();
  TaskWrite write{
      task,
      NativeId("T-7"),
      {DependencyEdge{DependencyEndpoint::local("T-7", ItemKind::task),
                      DependencyEndpoint::local("T-2", ItemKind::task), DependencyKind::blocks}}};

  // Without assets the value holds `write` alone, with no null or empty `assets`, because the
  // reader would take an empty list for an asset-carrying write.
  json plain = write_served_write_value(write, std::nullopt);
  EXPECT_EQ(plain.size(), 1U);
  // The 24 characters run up to and including the opening bracket of `depends_on`, which sorts
  // ahead of `item` and `target`.
  EXPECT_EQ(plain.dump().substr(0, 24), R"({"write":{"depends_on":[)");
  EXPECT_EQ(read_served_task_write(plain), (ServedWrite<Task>{write, std::nullopt}));

  // The reader lets both members be left out, but the writer spells them out as null and an empty
  // array.
  TaskWrite create{task, std::nullopt, {}};
  EXPECT_EQ(write_item_write_value(create)["target"], json());
  EXPECT_EQ(write_item_write_value(create)["depends_on"], json::array());

  const AssetPayload shot = png("x.png", "bytes");
  // The middle case has an asset and an empty upload record: `recorded_assets` must be written
  // because the optional is set, even though nothing is in it.
  for (const auto& assets :
       {AssetWrite{{}, std::nullopt}, AssetWrite{{shot}, AssetUploads{}},
        AssetWrite{{shot}, AssetUploads{{shot.name, AssetUpload{shot.sha256, "https://u/x"}}}}}) {
    json value = write_served_write_value(create, assets);
    EXPECT_TRUE(value["assets"].is_array());
    EXPECT_EQ(value.contains("recorded_assets"), assets.recorded_assets.has_value());
    // `assets` sorts before `recorded_assets` and `write`, so it leads whether or not a record
    // follows.
    EXPECT_EQ(value.begin().key(), "assets");
    EXPECT_EQ(read_served_task_write(value), (ServedWrite<Task>{create, assets})) << value.dump();
  }

  Document document;
  document.id = "D-1";
  document.title = "Notes";
  DocumentWrite doc_write{document, std::nullopt, {}};
  // Comparing the read result with a plain value also fails when the read was refused, so no
  // separate success check is needed.
  EXPECT_EQ(read_served_document_write(write_served_write_value(doc_write, std::nullopt)),
            (ServedWrite<Document>{doc_write, std::nullopt}));
  ProjectWrite project_write{Project{}, NativeId("P-1"), {}};
  project_write.item.id = "P-1";
  project_write.item.title = "Launch";
  // Projects are checked through the inner item write only, without the surrounding `write`
  // member.
  EXPECT_EQ(read_value<ProjectWrite>(write_item_write_value(project_write)), project_write);
}

}  // namespace
}  // namespace veltrax::api
