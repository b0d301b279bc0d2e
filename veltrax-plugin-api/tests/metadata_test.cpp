#include "veltrax-plugin-api/metadata.hpp"

#include <gtest/gtest.h>

namespace veltrax::api {
namespace {

TEST(MetadataKeyTest, AcceptsNamespacedKeysUnchanged) {
  for (std::string_view text : {"acme.owner", "a.b.c", "Veltrax.copies", "veltraxx.a"}) {
    auto key = MetadataKey::create(text);
    ASSERT_TRUE(key) << text;
    EXPECT_EQ(key->str(), text);
  }
  EXPECT_EQ(MetadataKey::copies().str(), "veltrax.copies");
}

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

}  // namespace
}  // namespace veltrax::api
