/*
 * Tests writing task, document and project content to GitHub issue bodies that may end in a
 * metadata slot. A write first reads the item, checks its kind, splits the slot from the content,
 * and sends an update only if the resulting body differs. Regeneration also replaces the template
 * record inside the slot, and the variant with assets uploads files first and points the content
 * at them. Each test works on a fake board and checks three things: the answer, the request keys
 * in order, and the body the board ends up with.
 */
#include "veltrax-github-projects/content.hpp"

#include <algorithm>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/fake_github_uploads.hpp"
#include "veltrax-github-projects/tests/board_fixture.hpp"

namespace veltrax::github {
namespace {

using nlohmann::json;

// Returns the keys sent after the first `before` ones. Take that count from f.keys() earlier in
// the same test; a larger number would start past the end.
std::vector<std::string> content_keys_after(const BoardFixture& f, std::size_t before) {
  const auto keys = f.keys();
  return {keys.begin() + static_cast<std::ptrdiff_t>(before), keys.end()};
}

// The layout of a stored body: the content, one blank line, then the slot as an HTML comment that
// closes the body.
const std::string kSlotted = "Old words\n\n<!-- veltrax.metadata\n{\"acme.size\":3}\n-->";

// I_1 a task whose body holds a slot; I_2 a task with no slot; I_P a project
// (I_1's parent); I_DOC a document; DI_1 a draft.
struct ContentBoard : BoardFixture {
  // The order matters, because body_of and the parent link use positions: I_1 is 0, I_2 is 1, I_P
  // is 2 and I_DOC is 3.
  ContentBoard() {
    add_issue("I_1", 1, "One").issue.body = kSlotted;
    add_issue("I_2", 2, "Two").issue.body = "Plain";
    add_issue("I_P", 3, "A project");
    board->issues[0].issue.parent = "I_P";
    add_issue("I_DOC", 4, "DESIGN: A plan");
    add_draft("DI_1", "A draft");
  }
  // Looks at the fake board itself and not through the source, so it shows what really landed. An
  // issue without a body gives an empty string.
  std::string body_of(std::size_t issue) const {
    return board->issues[issue].issue.body.value_or("");
  }
};

TEST(SetTaskContent, KeepsTheSlotAndSendsOnlyAChangedBody) {
  struct Case {
    const char* id;
    std::string content;
    std::vector<std::string> keys;
    std::string body;
  };
  // Unchanged words cost one read and no update. Empty content leaves the slot alone, without the
  // blank line that normally stands before it. I_2 has no slot, so its body becomes just the new
  // words.
  const Case cases[] = {
      {"I_1", "Old words", {"READ_ISSUE"}, kSlotted},
      {"I_1",
       "New words",
       {"READ_ISSUE", "UPDATE_ISSUE"},
       "New words\n\n<!-- veltrax.metadata\n{\"acme.size\":3}\n-->"},
      {"I_1", "", {"READ_ISSUE", "UPDATE_ISSUE"}, "<!-- veltrax.metadata\n{\"acme.size\":3}\n-->"},
      {"I_2", "Other", {"READ_ISSUE", "UPDATE_ISSUE"}, "Other"},
  };
  for (const Case& c : cases) {
    // A fresh board for each row, so that keys and bodies from one case cannot leak into the next.
    ContentBoard f;
    auto written = f.source->set_task_content(c.id, c.content);
    ASSERT_TRUE(written) << c.content << ": " << written.error().display();
    EXPECT_EQ(*written, std::optional<api::NativeId>(c.id)) << c.content;
    EXPECT_EQ(f.keys(), c.keys) << c.content;
    EXPECT_EQ(f.body_of(c.id == std::string("I_1") ? 0 : 1), c.body) << c.content;
    // The next read answers from what was written.
    auto task = f.source->get_task(c.id);
    ASSERT_TRUE(task && *task);
    // Content comes back without the slot. Empty content may read as no content, so both count as
    // "".
    EXPECT_EQ((*task)->content.value_or(""), c.content);
  }
}

TEST(SetTaskContent, RefusesContentEndingInWhatReadsAsTheSlot) {
  ContentBoard f;
  auto refused =
      f.source->set_task_content("I_2", "Text\n\n<!-- veltrax.metadata\n{\"acme.x\":1}\n-->");
  ASSERT_FALSE(refused);
  // Written to I_2, which has no slot, this trailing block would itself be taken for the slot on
  // the next read, and the words would be lost from the content.
  EXPECT_EQ(refused.error().display(),
            "the source refused the request: this content ends in what source gh reads as its "
            "own metadata slot (\"<!-- veltrax.metadata\\n\"), so part of it would read back as "
            "metadata rather than as content; next: remove that trailing block from the content");
  // The read is needed before refusing, since the answer depends on whether the item has a slot
  // already. No update follows.
  EXPECT_EQ(f.keys(), std::vector<std::string>{"READ_ISSUE"});
  EXPECT_EQ(f.body_of(1), "Plain");
  // Behind a slot of its own, the same text is content.
  auto kept =
      f.source->set_task_content("I_1", "Text\n\n<!-- veltrax.metadata\n{\"acme.x\":1}\n-->");
  ASSERT_TRUE(kept) << kept.error().display();
  // The item's own slot is put after the new content, so the block inside the text is no longer
  // last and stays content.
  EXPECT_TRUE(f.body_of(0).ends_with("-->\n\n<!-- veltrax.metadata\n{\"acme.size\":3}\n-->"));
}

TEST(ContentWrites, AnIdOfAnotherKindAnswersNoneWithNoMutation) {
  ContentBoard f;
  const api::Regeneration regeneration{"x", json{{"template", "t"}}, {}};
  for (const char* id : {"I_P", "I_DOC", "I_GONE"}) {
    auto set = f.source->set_task_content(id, "x");
    // A wrong kind or an unknown id is a successful call with an empty answer, not an error.
    ASSERT_TRUE(set) << id << ": " << set.error().display();
    EXPECT_FALSE(*set) << id;
  }
  auto task = f.source->regenerate_task_in_place("I_DOC", regeneration);
  ASSERT_TRUE(task);
  EXPECT_FALSE(*task);
  auto document = f.source->regenerate_document_in_place("I_1", regeneration);
  ASSERT_TRUE(document);
  EXPECT_FALSE(*document);
  auto project = f.source->regenerate_project_in_place("I_1", regeneration);
  ASSERT_TRUE(project);
  EXPECT_FALSE(*project);
  auto with_assets = f.source->regenerate_document_with_assets("I_P", regeneration, {});
  ASSERT_TRUE(with_assets);
  EXPECT_FALSE(*with_assets);
  // The kind is settled by reading alone, so no write was sent on the way.
  for (const std::string& key : f.keys()) EXPECT_EQ(key, "READ_ISSUE");
}

TEST(RegenerateInPlace, ReplacesTheTemplateRecordAndKeepsTheOtherKeys) {
  ContentBoard f;
  const json first{{"template", "t.md"}, {"digest", "sha256:1"}};
  auto regenerated = f.source->regenerate_task_in_place("I_1", {"Rendered", first, {}});
  ASSERT_TRUE(regenerated) << regenerated.error().display();
  EXPECT_TRUE(*regenerated);
  // acme.size survives, and the new record joins it under veltrax.template. Keys are written in
  // sorted order, so digest comes before template although the record was given the other way
  // round.
  EXPECT_EQ(f.body_of(0),
            "Rendered\n\n<!-- veltrax.metadata\n{\"acme.size\":3,\"veltrax.template\":{\"digest\":"
            "\"sha256:1\",\"template\":\"t.md\"}}\n-->");

  // The same rendering again sends nothing; a new record replaces the old.
  const std::size_t before = f.keys().size();
  ASSERT_TRUE(f.source->regenerate_task_in_place("I_1", {"Rendered", first, {}}));
  // Not even a read goes out the second time; the comparison uses what the source already holds.
  EXPECT_TRUE(content_keys_after(f, before).empty());
  ASSERT_TRUE(f.source->regenerate_project_in_place("I_P", {"Plan", json{{"template", "p"}}, {}}));
  ASSERT_TRUE(f.source->regenerate_task_in_place("I_1", {"Rendered", json{{"template", "u"}}, {}}));
  // The record is replaced whole and not merged, so the old digest is gone.
  EXPECT_EQ(f.body_of(0),
            "Rendered\n\n<!-- veltrax.metadata\n{\"acme.size\":3,\"veltrax.template\":{"
            "\"template\":\"u\"}}\n-->");
  // I_P had no body before, so its slot is created and holds only the template record.
  EXPECT_EQ(f.body_of(2),
            "Plan\n\n<!-- veltrax.metadata\n{\"veltrax.template\":{\"template\":\"p\"}}\n-->");
}

TEST(RegenerateInPlace, WithAssetsUploadsFirstAndPointsTheContentAtTheUploads) {
  ContentBoard f;
  auto uploads = test::FakeGitHubUploads::attach(*f.fake, "tok");
  const api::AssetPayload image =
      api::new_asset_payload(api::validate_asset_name("a.png").value(), "png bytes");
  const api::AssetWrite assets{{image}, std::nullopt};
  // The relative link ./a.png is what the write has to turn into the address of the upload.
  const api::Regeneration regeneration{"See ![a](./a.png)", json{{"template", "t"}}, {}};

  auto draft = f.source->regenerate_task_with_assets("DI_1", regeneration, assets);
  ASSERT_FALSE(draft);
  EXPECT_EQ(draft.error().display(),
            "the source refused the request: asset a.png belongs to no issue repository; a draft "
            "cannot hold user attachments");
  EXPECT_EQ(std::ranges::count(f.keys(), std::string("UPDATE_DRAFT")), 0);
  // There are as many requests as keyed operations, so no upload went out before the draft was
  // refused.
  EXPECT_EQ(f.fake->requests().size(), f.keys().size());

  auto written = f.source->regenerate_task_with_assets("I_1", regeneration, assets);
  ASSERT_TRUE(written) << written.error().display();
  ASSERT_TRUE(*written);
  const std::string url = uploads->url(1);
  EXPECT_EQ((*written)->id, "I_1");
  EXPECT_EQ((*written)->content, "See ![a](" + url + ")");
  // The slot records the digest and address of each asset by name, beside the older key and the
  // template. Later reads depend on this record both to find the file and to check its bytes.
  EXPECT_EQ(f.body_of(0), "See ![a](" + url +
                              ")\n\n<!-- veltrax.metadata\n{\"acme.size\":3,\"veltrax.assets\":{"
                              "\"a.png\":{\"sha256\":\"" +
                              image.sha256 + "\",\"url\":\"" + url +
                              "\"}},\"veltrax.template\":{\"template\":\"t\"}}\n-->");
  EXPECT_EQ(uploads->stored().at(1).bytes, "png bytes");

  auto listed = f.source->task_assets("I_1");
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].sha256, image.sha256);
  EXPECT_FALSE((*listed)[0].path);

  auto read = f.source->task_asset("I_1", image.name);
  ASSERT_TRUE(read && *read) << (read ? "" : read.error().display());
  EXPECT_EQ((*read)->bytes, std::optional<std::string>("png bytes"));
  // The digest returned with the bytes is the one the slot recorded at upload.
  EXPECT_EQ((*read)->sha256, image.sha256);

  // Bytes the storage swapped are refused under the digest they lack.
  uploads->replace_bytes(1, "other bytes");
  auto swapped = f.source->task_asset("I_1", image.name);
  ASSERT_FALSE(swapped);
  // The bytes are hashed on each read, so a file that changed behind its address gives a malformed
  // error instead of wrong data.
  EXPECT_EQ(swapped.error().kind, api::SourceErrorKind::malformed);
  EXPECT_EQ(swapped.error().message,
            "GitHub asset a.png does not match its recorded sha256 " + image.sha256);
}

TEST(RecordedAssets, AnItemWithoutARecordListsNoneAndFetchesNothing) {
  ContentBoard f;
  auto listed = f.source->task_assets("I_2");
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  // I_1 does have a slot, but no asset record in it, so the answer is none.
  auto read = f.source->task_asset("I_1", api::validate_asset_name("x.png").value());
  ASSERT_TRUE(read);
  EXPECT_FALSE(*read);
  // A task id given to the document call also answers none and is not an error.
  auto other_kind = f.source->document_asset("I_1", api::validate_asset_name("x.png").value());
  ASSERT_TRUE(other_kind);
  EXPECT_FALSE(*other_kind);
  // Downloads would use another path, so seeing only /graphql shows that nothing was fetched.
  for (const test::FakeRequest& request : f.fake->requests()) {
    EXPECT_EQ(request.path, "/graphql");
  }
}

TEST(ContentWrites, AnswerOnceTheBodyLandedWhateverTheViewsSay) {
  ContentBoard f;
  // Makes the source's own record of this run's writes unusable. The body is already stored when
  // that record is updated, so failing there would tell the caller that nothing was written.
  f.state().views.written_this_run.poison_for_test();
  auto written = f.source->set_task_content("I_1", "Landed");
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_EQ(*written, std::optional<api::NativeId>("I_1"));
  auto regenerated = f.source->regenerate_task_in_place("I_2", {"Again", json{{"t", 1}}, {}});
  ASSERT_TRUE(regenerated) << regenerated.error().display();
  EXPECT_TRUE(*regenerated);
  // Confirms that the new words reached the board with the slot still behind them.
  EXPECT_TRUE(f.body_of(0).starts_with("Landed\n\n"));
}

}  // namespace
}  // namespace veltrax::github
