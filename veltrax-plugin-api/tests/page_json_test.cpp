/*
 * Checks the page readers of the protocol's item types and the schema for a page of comments. One
 * template does the reader work: it writes a page holding a single item, reads it back, then
 * offers a page whose item is a number and expects the item type's own refusal. The schema test
 * turns to the other side and asks whether a compiled validator accepts what the page writer
 * produces.
 */
#include "veltrax-plugin-api/page_json.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/json_schema/builder.hpp"
#include "platform/json_schema/validator.hpp"
#include "platform/json_value.hpp"
#include "platform/json_write.hpp"
#include "veltrax-plugin-api/comment_json.hpp"
#include "veltrax-plugin-api/work_json.hpp"

namespace veltrax::api {
namespace {

using nlohmann::json;

// A page of one item reads back as written, and an item the item type's
// reader refuses refuses the page with its own text.
template <class T, class Read>
void expect_page_reader(Read read, std::string_view record, T item = {}) {
  // The cursor is set so that a reader which loses the link to the next page fails the comparison.
  const Page<T> page{{std::move(item)}, Cursor{"c"}};
  EXPECT_EQ(read(platform::to_value(page)), page) << record;
  const auto refused = read(json{{"items", json::array({5})}});
  ASSERT_FALSE(refused) << record;
  EXPECT_EQ(refused.error(), "invalid type: integer `5`, expected struct " + std::string(record));
}

TEST(PageReaders, EachReadsItsItemType) {
  expect_page_reader<Task>(read_page_of_tasks, "Task");
  expect_page_reader<Project>(read_page_of_projects, "Project");
  expect_page_reader<Document>(read_page_of_documents, "Document");
  expect_page_reader<Label>(read_page_of_labels, "Label");
  // Passes an edge with real endpoints, where the other calls rely on the default-made item.
  expect_page_reader<DependencyEdge>(
      read_page_of_edges, "DependencyEdge",
      {DependencyEndpoint::local("T-1", ItemKind::task),
       DependencyEndpoint::local("T-2", ItemKind::task), DependencyKind::related});
  expect_page_reader<Comment>(read_page_of_comments, "Comment");
  EXPECT_EQ(read_page_of_comments(json("x")).error(),
            "invalid type: string \"x\", expected struct Page");
}

TEST(PageReaders, CommentPageSchemaAcceptsWhatIsWritten) {
  namespace js = platform::json_schema;
  const json schema = js::root_schema(page_of_comment_schema());
  EXPECT_EQ(schema["title"], "Page");
  const auto validator = js::Validator::compile(schema);
  ASSERT_TRUE(validator);
  // Apart from the id the comment keeps its defaults, so the schema must allow an empty body and
  // the unset optional members as they are written.
  Comment comment;
  comment.id = "C-1";
  EXPECT_TRUE(validator->accepts(platform::to_value(Page<Comment>{{comment}, std::nullopt})));
  EXPECT_FALSE(validator->accepts(json{{"items", json::array({5})}}));
}

}  // namespace
}  // namespace veltrax::api
