// Rewriting the references inside copied documents.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/scripted_source.hpp"
#include "veltrax-core/engine/copy/documents.hpp"
#include "veltrax-core/engine/copy/request.hpp"
#include "veltrax-core/engine/copy/write_phase.hpp"
#include "veltrax-core/engine/tests/copy_fixtures.hpp"
#include "veltrax-core/template/digest.hpp"
#include "veltrax-core/template/provenance.hpp"

namespace veltrax::core::documents_test {
namespace {

using Decision = ReferenceRewrite::Decision;

// A quote is replaced if the characters on both sides are boundaries or the text ends there.
// Spaces, brackets, backticks and "#" count as boundaries in these cases; letters, "." and ":" do
// not.
TEST(RewriteReferences, TakesOnlyQuotesThatStandBetweenBoundaries) {
  // The second quote is a prefix of the first. In "[tasks/a.md/notes]" the longer one must be
  // taken whole, giving "work/notes.md" and not "work/a.md/notes".
  const std::vector<ReferenceRewrite> rewrites{
      {"tasks/a.md/notes", Decision::replace, "work/notes.md"},
      {"tasks/a.md", Decision::replace, "work/a.md"},
  };
  struct Case {
    std::string content;
    std::string expected;
    std::uint64_t rewritten;
  };
  // The second row replaces nothing: its four near matches are followed by ".", ":" or "x", or
  // preceded by "x". The rows with escapes hold multi-byte UTF-8 characters, so judging a boundary
  // takes the whole character, not a single byte.
  const std::vector<Case> cases{
      {"see tasks/a.md (tasks/a.md) tasks/a.md#part", "see work/a.md (work/a.md) work/a.md#part",
       3},
      {"tasks/a.md. tasks/a.md: tasks/a.mdx xtasks/a.md",
       "tasks/a.md. tasks/a.md: tasks/a.mdx xtasks/a.md", 0},
      {"[tasks/a.md/notes] and `tasks/a.md`", "[work/notes.md] and `work/a.md`", 2},
      // Non-breaking space and an ideographic space are boundaries; é is not.
      {"\xC2\xA0tasks/a.md\xE3\x80\x80", "\xC2\xA0work/a.md\xE3\x80\x80", 1},
      {"\xC3\xA9tasks/a.md", "\xC3\xA9tasks/a.md", 0},
      {"tasks/a.md", "work/a.md", 1},
  };
  for (const Case& c : cases) {
    ReferenceCounts counts;
    EXPECT_EQ(rewrite_references(c.content, rewrites, counts), c.expected) << c.content;
    EXPECT_EQ(counts, (ReferenceCounts{c.rewritten, 0, 0})) << c.content;
  }
}

// Quotes that cannot be settled stay as written but are counted. An ambiguous one counts as
// unresolved too: "a/b" occurs twice and "a/c" once, giving 3 unresolved, of which 2 are
// ambiguous.
TEST(RewriteReferences, LeavesUnresolvedAndAmbiguousQuotesAndCountsEach) {
  const std::vector<ReferenceRewrite> rewrites{{"a/b", Decision::ambiguous, ""},
                                               {"a/c", Decision::unresolved, ""}};
  ReferenceCounts counts;
  EXPECT_EQ(rewrite_references("a/b a/c a/b", rewrites, counts), "a/b a/c a/b");
  EXPECT_EQ(counts, (ReferenceCounts{0, 3, 2}));
}

api::Location path(std::string text) {
  return api::Location::path(std::move(text));
}

// Files the task under p1, the same project as the document, because quotes are looked up among
// the records of the document's project.
api::Task located_task(std::string id, std::string location) {
  api::Task out = copy_test::task(std::move(id));
  out.location = path(std::move(location));
  out.project = "p1";
  return out;
}

// The origin ties this task to its source record. The location is optional so that a counterpart
// can exist and still offer nothing to put in place of a quote.
api::Task counterpart_task(std::string id, std::optional<std::string> location,
                           std::string origin) {
  api::Task out = copy_test::task(std::move(id));
  if (location) out.location = path(std::move(*location));
  out.metadata["veltrax.origin"] = origin;
  return out;
}

PreparedItem planned_document(const api::Document& document) {
  PreparedItem item;
  item.item = document;
  item.id = GlobalId{"src", document.id};
  item.destination = "dst";
  return item;
}

// Source records chosen so that each task location ends differently: t1 and t2 have one
// counterpart, t3 has none, t4 has two, t5 and t6 share one location, t7 is matched through a
// third source, and t8's counterpart has no location.
struct DocumentsWorld {
  copy_test::CopyWorld world;
  std::shared_ptr<test::ScriptedSource> src = world.add("src");
  // The page size of 2 forces the six tasks held below to be walked over several pages, which the
  // failing walks in the last test rely on.
  std::shared_ptr<test::ScriptedSource> dst = world.add("dst", 2);
  api::Document doc = copy_test::document("d1");

  DocumentsWorld() {
    api::Project project = copy_test::project("p1");
    project.location = api::Location::url("https://src/p1");
    src->hold_project(project);
    src->hold_task(located_task("t1", "tasks/a.md"));
    src->hold_task(located_task("t2", "tasks/a.md/notes"));
    src->hold_task(located_task("t3", "tasks/lost.md"));
    src->hold_task(located_task("t4", "tasks/twice.md"));
    src->hold_task(located_task("t5", "tasks/same.md"));
    src->hold_task(located_task("t6", "tasks/same.md"));
    api::Task relayed = located_task("t7", "tasks/relayed.md");
    // t7 is itself a copy of third:x, and so is w7. The two are matched by that shared origin, as
    // w7 does not mention src:t7.
    relayed.metadata["veltrax.origin"] = "third:x";
    src->hold_task(relayed);
    src->hold_task(located_task("t8", "tasks/bare.md"));
    doc.project = "p1";
    doc.location = path("docs/d1.md");
    src->hold_document(doc);

    dst->hold_task(counterpart_task("w1", "work/a.md", "src:t1"));
    dst->hold_task(counterpart_task("w2", "work/notes.md", "src:t2"));
    dst->hold_task(counterpart_task("w4a", "work/4a.md", "src:t4"));
    dst->hold_task(counterpart_task("w4b", "work/4b.md", "src:t4"));
    dst->hold_task(counterpart_task("w7", "work/relayed.md", "third:x"));
    dst->hold_task(counterpart_task("w8", std::nullopt, "src:t8"));
    api::Project home = copy_test::project("q1");
    home.location = api::Location::url("https://dst/q1");
    home.metadata["veltrax.origin"] = "src:p1";
    dst->hold_project(home);
  }
};

// Four quotes are rewritten: the project's address, tasks/a.md, tasks/a.md/notes and
// tasks/relayed.md. The document's own location and the final "tasks/a.md." stay as they are and
// enter no count, the latter because a full stop is no boundary.
TEST(RewriteDocumentReferences, RewritesEachQuoteOfItsProjectAndCountsTheRest) {
  DocumentsWorld w;
  w.doc.content =
      "Plan https://src/p1 tasks/a.md (tasks/a.md/notes) tasks/lost.md tasks/twice.md "
      "tasks/same.md tasks/relayed.md tasks/bare.md docs/d1.md tasks/a.md.";
  // The body digest is taken from the content as it stands, marking the body as unedited since it
  // was rendered from the template.
  TemplateProvenance provenance{"/t.md", sha256_digest("x"), sha256_digest(*w.doc.content),
                                sha256_digest("{}")};
  w.doc.metadata[std::string(kTemplateMetadataKey)] = provenance_json(provenance);
  const Engine engine = w.world.engine();
  std::vector<PreparedItem> items{planned_document(w.doc)};
  CopyContext context;
  ASSERT_TRUE(rewrite_document_references(items, engine, context));
  const auto& written = std::get<api::Document>(items[0].item);
  EXPECT_EQ(*written.content,
            "Plan https://dst/q1 work/a.md (work/notes.md) tasks/lost.md tasks/twice.md "
            "tasks/same.md work/relayed.md tasks/bare.md docs/d1.md tasks/a.md.");
  EXPECT_EQ(context.totals.references_rewritten, 4u);
  // lost, twice (two counterparts), same (two items), bare (no location).
  EXPECT_EQ(context.totals.references_unresolved, 4u);
  EXPECT_EQ(context.totals.references_ambiguous, 2u);
  // Rewriting changes the body, so its digest has to follow. With the old digest kept, the copy
  // would look as if someone had edited it by hand.
  provenance.body_digest = sha256_digest(*written.content);
  EXPECT_EQ(written.metadata.at(std::string(kTemplateMetadataKey)), provenance_json(provenance));
}

// Here the recorded digest belongs to "rendered" and not to the actual body, so the document
// counts as edited. Its quotes are still rewritten, but refreshing the digest would erase the sign
// of that edit.
TEST(RewriteDocumentReferences, AnEditedBodyKeepsItsProvenanceAndADocumentWithoutProjectIsLeft) {
  DocumentsWorld w;
  w.doc.content = "tasks/a.md";
  TemplateProvenance provenance{"/t.md", sha256_digest("x"), sha256_digest("rendered"),
                                sha256_digest("{}")};
  w.doc.metadata[std::string(kTemplateMetadataKey)] = provenance_json(provenance);
  api::Document loose = w.doc;
  loose.id = "d2";
  // Without a project there is no set of records to look the quotes up in, so the same
  // "tasks/a.md" is left alone in this document.
  loose.project.reset();
  const Engine engine = w.world.engine();
  std::vector<PreparedItem> items{planned_document(w.doc), planned_document(loose)};
  CopyContext context;
  ASSERT_TRUE(rewrite_document_references(items, engine, context));
  EXPECT_EQ(std::get<api::Document>(items[0].item).content, "work/a.md");
  EXPECT_EQ(std::get<api::Document>(items[0].item).metadata, w.doc.metadata);
  EXPECT_EQ(std::get<api::Document>(items[1].item), loose);
}

// The destination must be walked to the end before any document is touched, since a later page
// could hold a second counterpart and turn a match into an ambiguous one.
TEST(RewriteDocumentReferences, AFailedWalkChangesNoDocument) {
  struct Case {
    const char* name;
    std::function<void(test::ScriptedSource&)> bend;
    std::string error;
  };
  // The first case would loop without end if the repeated cursor were followed. The second returns
  // 3 rows for a page of 2, breaking the limit a source has to keep.
  const std::vector<Case> cases{
      {"repeated cursor",
       [](test::ScriptedSource& dst) { dst.bend_page("query_tasks", 2, {.repeat_cursor = true}); },
       "source dst could not do it: the source returned data this interface cannot represent: "
       "the source returned the cursor it was given while "
       "the destination was being walked for the records a document's references name, so the "
       "walk would never end\nnext: fix what the source named above, then copy again."},
      {"long page",
       [](test::ScriptedSource& dst) { dst.bend_page("query_tasks", 1, {.extra_rows = true}); },
       "source dst could not do it: the source returned data this interface cannot represent: "
       "the source returned 3 rows for a page of at most "
       "2; a source may return fewer than it was asked for and never more\nnext: fix what the "
       "source named above, then copy again."},
  };
  for (const Case& c : cases) {
    DocumentsWorld w;
    w.doc.content = "tasks/a.md";
    c.bend(*w.dst);
    const Engine engine = w.world.engine();
    std::vector<PreparedItem> items{planned_document(w.doc), planned_document(w.doc)};
    CopyContext context;
    auto rewritten = rewrite_document_references(items, engine, context);
    ASSERT_FALSE(rewritten) << c.name;
    EXPECT_EQ(rewritten.error().text(), c.error) << c.name;
    EXPECT_EQ(std::get<api::Document>(items[0].item), w.doc) << c.name;
    // The totals stay at zero as well, so a failed call leaves nothing half counted for the caller
    // to report.
    EXPECT_EQ(context.totals, CopyTotals{}) << c.name;
  }
}

}  // namespace
}  // namespace veltrax::core::documents_test
