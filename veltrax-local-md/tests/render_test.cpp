// Whole item files rendered from items: the front matter's keys, order and
// forms, the body with and without stored answers, the refusals, and the
// comment and answers blocks rendered on their own.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/rfc3339.hpp"
#include "veltrax-local-md/answers.hpp"
#include "veltrax-local-md/comments.hpp"
#include "veltrax-local-md/front_matter.hpp"
#include "veltrax-local-md/layout.hpp"
#include "veltrax-local-md/render.hpp"

namespace veltrax::local_md {
namespace {

using api::SourceError;

// The id `t` turns up in the refusal messages checked below. Title and content are what most cases
// vary; tests that need other fields set them on the returned task.
api::Task render_case_task(std::string title, std::optional<std::string> content) {
  api::Task task;
  task.id = "t";
  task.title = std::move(title);
  task.status = {api::StatusCategory::todo, "todo"};
  task.content = std::move(content);
  return task;
}

// Renders under the default status mapping and passes refusals through to the caller. The
// temporary TaskWrite lives until the return expression ends, so whatever item_view takes from it
// is still there while render_item_file runs.
FileResult<std::string> render_task(const api::Task& task,
                                    const std::optional<nlohmann::json>& answers = std::nullopt,
                                    std::vector<api::DependencyEdge> edges = {}) {
  return render_item_file(default_status_mapping(), item_view(api::TaskWrite{task, {}, edges}),
                          answers);
}

// One complete comment block without an author, so its heading says `comment` instead of a name.
// It has no final line break; the cases add the text that follows it.
constexpr std::string_view kRenderedComments =
    "## Comments\n\n<!-- veltrax:comment id=\"c1\" created_at=\"2025-01-01T00:00:00Z\" "
    "updated_at=\"2025-01-01T00:00:00Z\" -->\n### comment — 2025-01-01T00:00:00Z\n\nHi\n\n"
    "<!-- /veltrax:comment -->";

TEST(LocalMdRender, TaskFilesRenderToExactBytes) {
  // The content is followed by one line break, and answers come after one further empty line.
  // Content that opens with a line break gets another in front: `\nText` is written as
  // `\n\nText\n`, since reading drops one leading break. Answer keys are sorted, so `count`
  // precedes `name`. In the last case the answers block stands after the comments section, so the
  // section is no longer at the end of the file and counts as content.
  const struct {
    std::string name;
    api::Task task;
    std::optional<nlohmann::json> answers;
    std::string expected;
  } cases[] = {
      {"a plain task writes exactly title and status", render_case_task("Fix it", "Body"),
       std::nullopt, "---\ntitle: Fix it\nstatus: todo\n---\nBody\n"},
      {"an empty title is still written, an absent content is one line break",
       render_case_task("", std::nullopt), std::nullopt, "---\ntitle: \"\"\nstatus: todo\n---\n\n"},
      {"a title a YAML 1.1 reader would take for a boolean is quoted",
       render_case_task("Yes", std::nullopt), std::nullopt,
       "---\ntitle: \"Yes\"\nstatus: todo\n---\n\n"},
      {"a content opening with a line break gets one more in front",
       render_case_task("T", "\nText"), std::nullopt,
       "---\ntitle: T\nstatus: todo\n---\n\n\nText\n"},
      {"stored answers follow the content after an empty line", render_case_task("T", "Body"),
       nlohmann::json{{"name", "Ada"}, {"count", 2}},
       "---\ntitle: T\nstatus: todo\n---\nBody\n\n<!-- veltrax:template-answers\ncount: 2\n"
       "name: Ada\n-->\n"},
      {"empty answers are still a block", render_case_task("T", std::nullopt),
       nlohmann::json::object(),
       "---\ntitle: T\nstatus: todo\n---\n\n\n<!-- veltrax:template-answers\n{}\n-->\n"},
      {"a content ending in a comments section is content when answers follow it",
       render_case_task("T", "Text\n\n" + std::string(kRenderedComments)), nlohmann::json{{"a", 1}},
       "---\ntitle: T\nstatus: todo\n---\nText\n\n" + std::string(kRenderedComments) +
           "\n\n<!-- veltrax:template-answers\na: 1\n-->\n"},
  };
  for (const auto& c : cases) {
    // The text must match to the byte, so a changed quote or a lost line break fails the case.
    auto text = render_task(c.task, c.answers);
    ASSERT_TRUE(text.has_value()) << c.name << ": " << text.error().display();
    EXPECT_EQ(*text, c.expected) << c.name;
  }
}

TEST(LocalMdRender, EveryKeyInItsOrderAndForm) {
  // A colon followed by a space would start a mapping value in plain YAML, so this title has to be
  // quoted.
  api::Task task = render_case_task("Launch: v2", "Body");
  // The status is written with the source's own word, not the category's name. That works only
  // because the mapping reads `In Progress` back as in_progress; see the refusal of `Waiting`
  // below.
  task.status = {api::StatusCategory::in_progress, "In Progress"};
  task.priority = api::Priority::high;
  // A label without a color gets no `color` line. The other color is quoted because a `#` after a
  // space would start a YAML comment and leave the value empty.
  task.labels = {{"feature", "Feature", std::nullopt}, {"L-2", "Backend", "#1d76db"}};
  task.project = "web";
  // The url has no key in the front matter. It is set here so that the exact text and the
  // read-back below can show that it is left out.
  task.url = "https://not/written";
  // Keys come out sorted at both levels: `n`, `nested`, `team`, and inside `nested` first `a`,
  // then `b`. The key `n` is quoted because a YAML 1.1 reader would take it for a boolean, like
  // the title `Yes` above.
  task.metadata = {{"team", "core"}, {"n", 1.5}, {"nested", {{"b", true}, {"a", nullptr}}}};
  task.repositories = {api::parse_repository_origin("github.com/acme/web").value()};
  task.classification = api::Classification::private_;
  task.delivers = {api::parse_task_ref("T-2").value()};
  task.delivered_by = {api::parse_task_ref("gh:9").value()};
  // Each edge starts at the rendered task itself, so the file records just the other end, with its
  // id, kind and item.
  const auto from = api::DependencyEndpoint::local("t", api::ItemKind::task);
  const std::vector<api::DependencyEdge> edges = {
      {from, api::DependencyEndpoint::local("a", api::ItemKind::task), api::DependencyKind::blocks},
      {from, api::parse_dependency_endpoint("gh:7", api::ItemKind::project).value(),
       api::DependencyKind::related},
  };
  auto text = render_task(task, std::nullopt, edges);
  ASSERT_TRUE(text.has_value()) << text.error().display();
  // The order of the keys is fixed by the renderer and does not follow the order in which the
  // fields were set above.
  EXPECT_EQ(*text,
            "---\n"
            "title: \"Launch: v2\"\n"
            "status: In Progress\n"
            "priority: high\n"
            "labels:\n"
            "  - id: feature\n"
            "    name: Feature\n"
            "  - id: L-2\n"
            "    name: Backend\n"
            "    color: \"#1d76db\"\n"
            "project: web\n"
            "depends_on:\n"
            "  - id: a\n"
            "    kind: blocks\n"
            "    item: task\n"
            "  - id: gh:7\n"
            "    kind: related\n"
            "    item: project\n"
            "metadata:\n"
            "  \"n\": 1.5\n"
            "  nested:\n"
            "    a: null\n"
            "    b: true\n"
            "  team: core\n"
            "repositories:\n"
            "  - github.com/acme/web\n"
            "classification: private\n"
            "delivers:\n"
            "  - T-2\n"
            "delivered_by:\n"
            "  - gh:9\n"
            "---\n"
            "Body\n");
  // The front matter reads back as what was written.
  auto front = read_front_matter(front_matter_text(*text).value());
  ASSERT_TRUE(front.has_value()) << front.error();
  EXPECT_EQ(front->title, "Launch: v2");
  // The float, the null and the nested object must keep their types through YAML, not just their
  // text.
  EXPECT_EQ(front->metadata, task.metadata);
  EXPECT_EQ(front->url, std::nullopt);
}

// Projects and documents go through the same render_item_file as tasks. Only the view differs, so
// keys such as `priority` do not appear.
TEST(LocalMdRender, ProjectsAndDocumentsWriteOnlyTheirKeys) {
  api::Project project;
  project.id = "p";
  project.title = "P";
  project.status = {api::StatusCategory::backlog, "backlog"};
  const auto from = api::DependencyEndpoint::local("p", api::ItemKind::project);
  auto project_text =
      render_item_file(default_status_mapping(),
                       item_view(api::ProjectWrite{
                           project,
                           {},
                           {{from, api::DependencyEndpoint::local("q", api::ItemKind::project),
                             api::DependencyKind::blocks}}}),
                       std::nullopt);
  ASSERT_TRUE(project_text.has_value());
  // Absent content is a single line break after the closing line, as it is for tasks.
  EXPECT_EQ(*project_text,
            "---\ntitle: P\nstatus: backlog\ndepends_on:\n  - id: q\n    kind: blocks\n    item: "
            "project\n---\n\n");

  api::Document document;
  document.id = "d";
  document.title = "D";
  document.project = "p";
  // The heading has no comment marker after it. It is written as plain content, and the renderer
  // adds its own line break after the one the text already ends with, so the file ends in two.
  document.content = "## Comments\n";
  auto document_text = render_item_file(
      default_status_mapping(), item_view(api::DocumentWrite{document, {}, {}}), std::nullopt);
  ASSERT_TRUE(document_text.has_value());
  EXPECT_EQ(*document_text, "---\ntitle: D\nproject: p\n---\n## Comments\n\n");
}

// Rendering refuses what would come back as something else when the file is read. Messages name
// the item as `of t`, since no file path is known at this stage.
TEST(LocalMdRender, Refusals) {
  // A content that would read as the task's comments.
  auto comments = render_task(render_case_task("T", "Text\n\n" + std::string(kRenderedComments)));
  EXPECT_EQ(comments.error(),
            SourceError::refused(
                "cannot represent the field `content` of t: it ends in a `## Comments` section of "
                "comment blocks, which this source reads as the task's comments rather than its "
                "content; next: change that heading in the content being copied"));

  // A comment opened and not closed would take in the comments added later,
  // with or without stored answers between.
  const std::string unclosed(kRenderedComments.substr(0, kRenderedComments.find("Hi") + 2));
  // The text is cut right after `Hi`, so the closing marker is missing. A closed section is
  // accepted as content once answers follow it, but an open one is refused in both cases, with the
  // same message.
  for (const auto& answers :
       {std::optional<nlohmann::json>(), std::optional(nlohmann::json{{"a", 1}})}) {
    auto opened = render_task(render_case_task("T", "Text\n\n" + unclosed), answers);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(),
              SourceError::refused(
                  "cannot represent the field `content` of t: it holds a `## Comments` heading "
                  "followed by a comment marker line, which this source would read as the task's "
                  "comments rather than its content once the task's comments change; next: change "
                  "that heading or that marker line in the content"));
  }

  // A status word this source reads as another category.
  api::Task waiting = render_case_task("T", std::nullopt);
  waiting.status = {api::StatusCategory::todo, "Waiting"};
  EXPECT_EQ(render_task(waiting).error().kind, api::SourceErrorKind::refused);
  // The message has to quote the word at fault, since that word is what the user must change or
  // map.
  EXPECT_NE(render_task(waiting).error().message->find("\"Waiting\""), std::string::npos);

  // Text the YAML writer cannot write.
  auto bad = render_task(render_case_task("\xff", std::nullopt));
  // The byte 0xff cannot occur in UTF-8. In the front matter it is reported as malformed, while
  // the same byte in the answers below is a refusal, so the two paths must stay apart.
  EXPECT_EQ(bad.error().kind, api::SourceErrorKind::malformed);
  EXPECT_TRUE(bad.error().message->starts_with("cannot render front matter for t: "));
  auto bad_answers =
      render_task(render_case_task("T", std::nullopt), nlohmann::json{{"a", "\xff"}});
  EXPECT_EQ(bad_answers.error().kind, api::SourceErrorKind::refused);
  EXPECT_TRUE(bad_answers.error().message->starts_with(
      "cannot represent these template answers as YAML: "));
}

// The array is written with its fields in the order id, kind, item, which is not alphabetical. An
// empty list gives `[]`, not an empty string, and a quote inside an id is escaped.
TEST(LocalMdRender, DependenciesAsOneJsonArray) {
  EXPECT_EQ(render_dependencies_json({}), "[]");
  EXPECT_EQ(
      render_dependencies_json({{"a\"b", api::DependencyKind::related, api::ItemKind::project},
                                {"gh:1", api::DependencyKind::blocks, api::ItemKind::task}}),
      R"([{"id":"a\"b","kind":"related","item":"project"},)"
      R"({"id":"gh:1","kind":"blocks","item":"task"}])");
}

// The text must be a valid RFC 3339 time, as the parse result is unwrapped without a check.
api::Timestamp render_utc(std::string_view text) {
  return platform::parse_rfc3339(text).value();
}

TEST(LocalMdRender, CommentAttributesEscapeAndReadBack) {
  // Text that already looks like an entity has its ampersand escaped again: `&quot;` becomes
  // `&amp;quot;`. Undoing the escape once then gives back `&quot;` and not a bare quote.
  EXPECT_EQ(escape_attribute(R"(a&b"c<d>e&quot;)"), "a&amp;b&quot;c&lt;d&gt;e&amp;quot;");
  // Fractions of a second are cut off, not rounded: 05.999 becomes 05.
  EXPECT_EQ(format_marker_time(render_utc("2025-01-02T03:04:05.999Z")), "2025-01-02T03:04:05Z");

  const std::string text = "---\ntitle: T\n---\nBody\n";
  // The file starts without comments. The loop sets the list itself, so this parse only supplies
  // the surrounding file state that render_comments_section needs.
  TaskCommentsFile file = parse_task_comments("t.md", text).value();
  for (std::string author : {"Ada \"A\" <L>", "x &quot; y", "&amp;&", "Zoë — 🚀"}) {
    api::Comment comment;
    // The author is part of the id too, so each awkward string passes through several attributes
    // of the same marker.
    comment.id = "id " + author;
    comment.author = author;
    // The time is in whole seconds because a marker drops the fraction. With one, the comparison
    // of the whole comment below would fail.
    comment.created_at = render_utc("2025-01-02T03:04:05Z");
    comment.updated_at = comment.created_at;
    // The body's own final line break must survive beside the empty line the renderer puts before
    // the closing marker.
    comment.body = "line\n";
    // Origin fields that are not set must read back as absent, not as empty strings. The set ones
    // hold quotes, ampersands and angle brackets.
    comment.origin = api::CommentOrigin{"gh:1",       "o&\"<>",     author,
                                        std::nullopt, std::nullopt, "https://x?a=1&b=\""};
    // The list is replaced on each pass, so one comment is expected back each time.
    file.comments = {comment};
    const std::string rendered = render_comments_section(file);
    // The rendered section is parsed by itself, without front matter in front of it.
    auto read = parse_task_comments("t.md", rendered);
    ASSERT_TRUE(read.has_value()) << rendered;
    ASSERT_EQ(read->comments.size(), 1u) << rendered;
    EXPECT_EQ(read->comments[0], comment) << rendered;
    // The heading shows the author as it stands.
    EXPECT_NE(rendered.find("### " + author + " — 2025-01-02T03:04:05Z\n"), std::string::npos);
  }
}

TEST(LocalMdRender, CommentBodyAndAuthorRefusals) {
  const std::string close =
      "cannot represent this comment body: it contains a line that is exactly <!-- "
      "/veltrax:comment -->, which closes a comment in a task file and would end this one early; "
      "next: change that line";
  const std::string origin =
      "cannot represent this comment body: its first line opens with <!-- veltrax:comment-origin "
      ", which in a task file records where a copied comment came from rather than what it says; "
      "next: change that line";
  // The closing marker counts only when it is the whole line, so trailing text or a carriage
  // return before the line break makes it harmless. The origin marker matters only on the first
  // line, where a copied comment keeps its source; on a later line it is ordinary text. A case
  // without a refusal must be accepted.
  const struct {
    std::string body;
    std::optional<std::string> refusal;
  } bodies[] = {
      {"plain", std::nullopt},
      {"a\n<!-- /veltrax:comment -->", close},
      {"<!-- /veltrax:comment -->\nb", close},
      {"<!-- /veltrax:comment --> and more", std::nullopt},
      {"<!-- /veltrax:comment -->\r\n", std::nullopt},
      {"<!-- veltrax:comment-origin task=\"a:b\" -->\nx", origin},
      {"x\n<!-- veltrax:comment-origin task=\"a:b\" -->", std::nullopt},
  };
  for (const auto& c : bodies) {
    auto checked = check_comment_body(c.body);
    if (c.refusal) {
      EXPECT_EQ(checked.error(), SourceError::refused(*c.refusal)) << c.body;
    } else {
      EXPECT_TRUE(checked.has_value()) << c.body;
    }
  }
  // The first two say nothing. The others hold a line break, a tab, the delete character and
  // U+0085, a control character that takes two bytes in UTF-8, so a check on single ASCII bytes
  // would miss it.
  for (std::string_view author : {"", "  ", "a\nb", "tab\there", "del\x7f", "c1\xc2\x85"}) {
    auto checked = check_comment_author(author);
    ASSERT_FALSE(checked.has_value()) << author;
    EXPECT_TRUE(checked.error().message->starts_with("cannot represent the author \"")) << author;
  }
  // The message shows the line break as an escape, which keeps the message itself on one line. A
  // break at the very end counts as well; it is not trimmed away.
  EXPECT_EQ(check_comment_author("a\n").error().message,
            "cannot represent the author \"a\\n\": an author here is written on one heading line, "
            "so it must say something and hold no line break or control character; next: give "
            "the name on one line");
  // Bytes above 0x7f are not refused as such; only control characters are.
  EXPECT_TRUE(check_comment_author("Zoë").has_value());
}

TEST(LocalMdRender, CopiedOriginRefusals) {
  // Fills just the three fields under test and leaves the optional ones between them unset.
  const auto origin = [](std::string task, std::string id, std::optional<std::string> url) {
    return api::CommentOrigin{std::move(task), std::move(id), std::nullopt,
                              std::nullopt,    std::nullopt,  std::move(url)};
  };
  EXPECT_TRUE(check_copy_origin(origin("gh:1", "c", "https://x")).has_value());
  // `local` has no source in front of a colon, so it would not tell where the comment came from.
  EXPECT_EQ(check_copy_origin(origin("local", "c", std::nullopt)).error(),
            SourceError::refused(
                "cannot record a copied comment whose origin names the task \"local\": an origin "
                "here names a qualified task id, `<source>:<native task id>`; next: copy it from a "
                "configured source"));
  // Builds the expected message for one field. The caller passes the value already quoted and
  // escaped, as it appears in the message.
  const auto line = [](std::string_view what, std::string_view value) {
    return SourceError::refused(
        "cannot record a copied comment whose origin " + std::string(what) + " is " +
        std::string(value) +
        ": it is written on one line, so it must hold no line break or control character; next: "
        "correct it at the origin");
  };
  // Both the task and the id hold a line break, yet only the task is reported: the fields are
  // checked in the order task, id, url, and the first fault ends the check. The next line shows
  // the same for id before url.
  EXPECT_EQ(check_copy_origin(origin("gh:1\n", "c\n", std::nullopt)).error(),
            line("task", "\"gh:1\\n\""));
  EXPECT_EQ(check_copy_origin(origin("gh:1", "c\t", "u\n")).error(), line("id", "\"c\\t\""));
  // The message calls the url field `address`.
  EXPECT_EQ(check_copy_origin(origin("gh:1", "c", "u\n")).error(), line("address", "\"u\\n\""));
}

TEST(LocalMdRender, AnswersBlockReadsBack) {
  // The values are chosen for what YAML could blur: an integer beside a float, a tab inside a
  // string, and a null within a nested object.
  const nlohmann::json answers = {{"b", {1, 2.5, "x\ty"}}, {"a", {{"z", nullptr}}}};
  auto block = render_template_answers(answers);
  ASSERT_TRUE(block.has_value());
  const std::string text = "---\ntitle: T\n---\nBody\n\n" + *block;
  auto read = read_stored_answers(false, "p.md", text);
  // Two things can be missing: the read may fail, or the text may hold no answers. The first test
  // guards the second, as the inner value exists only when the read succeeded.
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ(**read, answers);
}

}  // namespace
}  // namespace veltrax::local_md
