// Schemas of the comment, asset and status-mapping types.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/json_schema/builder.hpp"
#include "veltrax-plugin-api/asset_json.hpp"
#include "veltrax-plugin-api/comment_json.hpp"
#include "veltrax-plugin-api/status_mapping.hpp"

namespace veltrax::api {
namespace {

namespace js = platform::json_schema;
using nlohmann::json;

// A mapping has free keys, not fixed properties: `propertyNames` limits the keys to status
// categories, and null is allowed as a value.
TEST(ContractSchemas, StatusMappingShape) {
  const json schema = js::root_schema(status_mapping_schema());
  EXPECT_EQ(schema["type"], "object");
  // With this JSON library a braced list of name and value pairs becomes an object. A flat list of
  // strings, such as {"task", "project"} below, becomes an array.
  EXPECT_EQ(schema["propertyNames"], (json{{"$ref", "#/$defs/StatusCategory"}}));
  EXPECT_EQ(schema["additionalProperties"],
            json::parse(R"({"anyOf": [{"$ref": "#/$defs/StatusNames"}, {"type": "null"}]})"));
  EXPECT_FALSE(schema.contains("properties"));
  EXPECT_FALSE(schema.contains("required"));
  const json& names = schema["$defs"]["StatusNames"]["anyOf"];
  // The size is asserted first because the checks below index into the list, and reading past the
  // end of a constant JSON array is undefined.
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(names[0], (json{{"$ref", "#/$defs/StatusName"}}));
  EXPECT_EQ(names[1], json::parse(R"({"type": "object", "additionalProperties": false,
      "properties": {"task": {"$ref": "#/$defs/StatusName"}}, "required": ["task"]})"));
  EXPECT_EQ(names[3]["required"], (json{"task", "project"}));
  // The doubled backslash is a JSON escape, so the pattern is \S: at least one character that is
  // not white space.
  EXPECT_EQ(schema["$defs"]["StatusName"],
            json::parse(R"({"type": "string", "minLength": 1, "pattern": "\\S",
      "description": "One status name a source's backend holds, matched ignoring case. Never blank."})"));
}

TEST(ContractSchemas, CommentShapes) {
  const json comment = js::root_schema(comment_schema());
  EXPECT_EQ(comment["required"], (json{"id", "body"}));
  EXPECT_EQ(comment["properties"]["created_at"]["type"], (json{"string", "null"}));
  EXPECT_EQ(comment["properties"]["created_at"]["format"], "date-time");
  EXPECT_EQ(comment["properties"]["origin"]["anyOf"],
            json::parse(R"([{"$ref": "#/$defs/CommentOrigin"}, {"type": "null"}])"));
  EXPECT_EQ(comment["$defs"]["CommentOrigin"]["required"], (json{"task", "id"}));
  // Extra members are not forbidden, which agrees with the readers, since they skip names they do
  // not know.
  EXPECT_FALSE(comment.contains("additionalProperties"));

  const json added = js::root_schema(new_comment_schema());
  EXPECT_EQ(added["required"], json{"body"});
  // The default is itself null, so its presence has to be checked apart from its value.
  EXPECT_TRUE(added["properties"]["author"].contains("default"));
  EXPECT_EQ(added["properties"]["author"]["default"], nullptr);
  // The schema does not state that a body must not be empty. That rule is applied when a new
  // comment is read.
  EXPECT_FALSE(added["$defs"]["CommentBody"].contains("minLength"));
}

TEST(ContractSchemas, AssetShapes) {
  EXPECT_EQ(js::root_schema(asset_schema())["required"], (json{"name", "sha256", "content_type"}));
  EXPECT_EQ(js::root_schema(asset_written_schema())["required"],
            (json{"name", "sha256", "content_type", "path"}));
  const json payload = js::root_schema(asset_payload_schema());
  // `bytes` is described as base64 text but is not required, so a payload without it still fits
  // the schema.
  EXPECT_EQ(payload["required"], (json{"name", "sha256", "content_type"}));
  EXPECT_EQ(payload["properties"]["bytes"]["type"], "string");
  EXPECT_EQ(payload["properties"]["bytes"]["contentEncoding"], "base64");
  const json types = payload["$defs"]["AssetContentType"]["oneOf"];
  ASSERT_EQ(types.size(), 4u);
  EXPECT_EQ(types[1], json::parse(R"({"type": "string", "const": "image/jpeg",
      "description": "`.jpg` and `.jpeg`."})"));
  const json written = js::root_schema(assets_written_schema());
  EXPECT_EQ(written["required"], (json{"id", "content"}));
  const json write = js::root_schema(asset_write_schema());
  EXPECT_EQ(write["required"], json{"assets"});
  // Uploads form an object with free keys, and every value must be an AssetUpload.
  EXPECT_EQ(write["$defs"]["AssetUploads"]["additionalProperties"],
            (json{{"$ref", "#/$defs/AssetUpload"}}));
}

}  // namespace
}  // namespace veltrax::api
