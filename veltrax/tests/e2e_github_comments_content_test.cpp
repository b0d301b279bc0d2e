// The built program writing comments and content over a github-projects
// source whose GitHub is a fake on loopback, each command's requests pinned.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/fake_clock_server.hpp"
#include "tests/support/fake_github.hpp"
#include "tests/support/fake_github_board.hpp"
#include "tests/support/fake_github_uploads.hpp"
#include "veltrax-plugin-api/asset.hpp"
#include "veltrax/tests/e2e_support.hpp"

namespace veltrax::e2e {
namespace {

using nlohmann::json;

// Runs the built program against a fake GitHub and compares three things: what the command
// printed, which requests it sent, and what the fake board and upload store hold afterwards. A
// test builds its own GitHubWritesRun, which seeds the board, attaches the uploads and writes the
// config before the first command. run() starts the program, and take_keys() and take_rest() then
// hand out only the requests made since they were last called. A command whose requests are to be
// pinned therefore has to be followed by a take, or they run into the next command's.
constexpr std::string_view kGitHubWritesToken = "ghp_writes_0123456789abcdef";

// The board acme/7 with the task I_1 (comment IC_1) and its uploads; each
// command's GraphQL keys and REST requests are taken in turn.
struct GitHubWritesRun {
  // Declared first, so it is running before the constructor body asks for its endpoint, and is
  // destroyed after the sandbox whose config names it.
  std::unique_ptr<test::FakeGitHub> fake = test::FakeGitHub::start();
  std::shared_ptr<test::FakeBoard> board = std::make_shared<test::FakeBoard>();
  // Null until the constructor attaches it, which needs the running fake and the token.
  std::shared_ptr<test::FakeGitHubUploads> uploads;
  // The pause between writes is waited out on a simulated clock, which
  // the fake answers at once.
  test::FakeClockServer clock{test::FakeClockServer::Answering{}};
  Sandbox sandbox;
  // Index into fake->keys() of the first key not yet handed out by take_keys().
  std::size_t keys_seen = 0;
  // The same for fake->requests(). It counts GraphQL requests as well as REST ones, so it moves
  // apart from keys_seen and the two cannot be merged.
  std::size_t requests_seen = 0;

  GitHubWritesRun() {
    board->projects.push_back(test::roadmap_project());
    test::FakeBoardIssue issue;
    issue.issue.id = "I_1";
    issue.issue.title = "First";
    issue.issue.body = "What it is.";
    test::CommentShape comment;
    comment.id = "IC_1";
    comment.body = "hello";
    issue.comments.push_back(comment);
    issue.memberships.push_back({"PVTI_I_1", "PVT_1", {{"Status", "Todo"}}});
    board->issues.push_back(std::move(issue));
    test::serve_board(*fake, board);
    uploads = test::FakeGitHubUploads::attach(*fake, std::string(kGitHubWritesToken));
    // Two sources: `gh` on the fake board and `md` on a folder, so that copies between them can
    // run in one sandbox. The endpoint is only known once the fake is up, so the text is put
    // together here.
    sandbox.write_user_config(
        "sources:\n  gh:\n    plugin: github-projects\n    config: {owner: acme, "
        "project_number: 7, repository: acme/web, endpoint: \"" +
        fake->endpoint() + "\"}\n  md:\n    plugin: local-md\n    config: {root: \"" +
        (sandbox.work() / "notes").string() + "\"}\n");
    // A plain std::ofstream does not create missing folders, and tests write task files straight
    // into these.
    for (const char* kind : {"tasks", "projects", "documents"}) {
      std::filesystem::create_directories(sandbox.work() / "notes" / kind);
    }
  }

  // The seeded I_1. Tests add further issues at the back, so the front stays this one.
  test::FakeBoardIssue& task() { return board->issues.front(); }

  // Runs one command with `input` fed to it, which is how the comment tests pass a comment's text.
  // The token is looked for by its first 12 characters only, so a shortened copy of it in either
  // stream fails the test too.
  Run run(const std::vector<std::string>& args, const std::string& input = "") {
    Run run = sandbox.run_with_input(args, input,
                                     {{"GH_PROJECTS_TOKEN", std::string(kGitHubWritesToken)},
                                      {"QZV_SIMULATED_CLOCK", clock.variable()}});
    EXPECT_EQ(run.out.find(kGitHubWritesToken.substr(0, 12)), std::string::npos) << run.out;
    EXPECT_EQ(run.err.find(kGitHubWritesToken.substr(0, 12)), std::string::npos) << run.err;
    return run;
  }

  // The GraphQL keys, and the REST requests as "METHOD path", sent since
  // the last call.
  std::vector<std::string> take_keys() {
    // The fake's log only grows, and the slice starts where the last call stopped: after an add
    // that sent two keys, keys_seen is 2 and a following list yields just the third.
    const auto keys = fake->keys();
    std::vector<std::string> taken(keys.begin() + static_cast<std::ptrdiff_t>(keys_seen),
                                   keys.end());
    keys_seen = keys.size();
    return taken;
  }
  std::vector<std::string> take_rest() {
    const auto requests = fake->requests();
    std::vector<std::string> taken;
    // GraphQL requests are skipped here but still counted below, so a later call does not walk
    // over them again.
    for (std::size_t i = requests_seen; i < requests.size(); ++i) {
      if (requests[i].path != "/graphql") {
        taken.push_back(requests[i].method + " " + requests[i].path);
      }
    }
    requests_seen = requests.size();
    return taken;
  }
};

using Keys = std::vector<std::string>;

// Takes one comment through its whole life: refused under another name, added, listed, edited and
// deleted. The edit and the delete use the id that the add printed, so the steps depend on their
// order.
TEST(E2eGitHubWrites, CommentsAddEditDeleteAndList) {
  GitHubWritesRun r;
  const e2e::Run as_other =
      r.run({"task", "comment", "add", "gh:I_1", "--author", "bo"}, "Not mine.");
  EXPECT_NE(as_other.exit_code, 0);
  EXPECT_NE(as_other.err.find("source gh cannot post a comment as \"bo\": GitHub records the "
                              "account the token signs in as the author of every comment"),
            std::string::npos)
      << as_other.err;
  // The refusal comes before anything is sent, not even a read of the issue.
  EXPECT_TRUE(r.fake->requests().empty());

  const e2e::Run added = r.run({"--json", "task", "comment", "add", "gh:I_1"}, "Looks good.");
  ASSERT_EQ(added.exit_code, 0) << added.err;
  EXPECT_EQ(r.take_keys(), (Keys{"READ_ISSUE", "ADD_COMMENT"}));
  const json comment = json::parse(added.out);
  // value() with an empty default turns a missing member into a failed comparison instead of an
  // exception.
  EXPECT_EQ(comment.value("body", ""), "Looks good.") << added.out;
  EXPECT_EQ(comment.value("author", ""), "octocat") << added.out;
  const std::string id = comment.value("id", "");
  ASSERT_EQ(r.task().comments.size(), 2u);
  // The printed id has to be the one the board stored, since the edit and delete below address the
  // comment by it.
  EXPECT_EQ(r.task().comments.back().id, id);

  const e2e::Run listed = r.run({"task", "comment", "list", "gh:I_1"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(r.take_keys(), (Keys{"READ_ISSUE_WITH_COMMENTS"}));
  EXPECT_NE(listed.out.find("Looks good."), std::string::npos) << listed.out;

  const e2e::Run edited = r.run({"task", "comment", "edit", "gh:I_1", id}, "Looks better.");
  ASSERT_EQ(edited.exit_code, 0) << edited.err;
  // Unlike the add, an edit or delete sends READ_COMMENT_ISSUE between reading the issue and
  // writing.
  EXPECT_EQ(r.take_keys(), (Keys{"READ_ISSUE", "READ_COMMENT_ISSUE", "EDIT_COMMENT"}));
  EXPECT_EQ(r.task().comments.back().body, "Looks better.");

  const e2e::Run deleted = r.run({"task", "comment", "delete", "gh:I_1", id});
  ASSERT_EQ(deleted.exit_code, 0) << deleted.err;
  EXPECT_EQ(r.take_keys(), (Keys{"READ_ISSUE", "READ_COMMENT_ISSUE", "DELETE_COMMENT"}));
  ASSERT_EQ(r.task().comments.size(), 1u);
  // The seeded comment is the one left, so the delete hit the right one and not merely the count.
  EXPECT_EQ(r.task().comments[0].id, "IC_1");
  // First call in this test, so it covers every command above: comments go over GraphQL alone.
  EXPECT_TRUE(r.take_rest().empty());
}

// Replacing a task's content swaps the visible text but keeps the metadata block at the end of the
// body, and setting the same content twice writes once.
TEST(E2eGitHubWrites, ContentSetSendsTheReadAndOneWrite) {
  GitHubWritesRun r;
  // The visible text, a blank line, then the metadata slot as an HTML comment, which GitHub does
  // not render.
  r.task().issue.body = "Old.\n\n<!-- veltrax.metadata\n{\"acme.size\":3}\n-->";
  std::ofstream(r.sandbox.work() / "content.md", std::ios::binary) << "New body.\n";
  const e2e::Run set = r.run({"task", "content", "set", "gh:I_1", "--file", "content.md"});
  ASSERT_EQ(set.exit_code, 0) << set.err;
  EXPECT_EQ(r.take_keys(), (Keys{"READ_ISSUE", "UPDATE_ISSUE"}));
  // Three newlines stand before the slot: one is the end of the file's own "New body.\n", the
  // other two are the separator that already stood after "Old.".
  EXPECT_EQ(r.task().issue.body, "New body.\n\n\n<!-- veltrax.metadata\n{\"acme.size\":3}\n-->");

  const e2e::Run again = r.run({"task", "content", "set", "gh:I_1", "--file", "content.md"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  // The body now equals what would be written, so the command stops after its read.
  EXPECT_EQ(r.take_keys(), (Keys{"READ_ISSUE"}));
}

// A render in place with an image: the repository's id, the upload and its
// verification, then one body write holding the URL and `veltrax.assets`.
TEST(E2eGitHubWrites, RenderInPlaceUploadsTheImageFirst) {
  GitHubWritesRun r;
  const std::filesystem::path work = r.sandbox.work();
  std::ofstream(work / "t.md", std::ios::binary)
      << "---\nveltrax_template: 1\nvariables:\n  title:\n    description: The title\n---\n"
         "# {{ title }}\n\n![shot](./a.png)\n";
  // The PNG signature followed by plain text. Files are written in binary mode so that its \r\n
  // and the hash taken over these bytes stay exact.
  const std::string png = "\x89PNG\r\n\x1a\nbytes";
  std::ofstream(work / "a.png", std::ios::binary) << png;

  const e2e::Run rendered =
      r.run({"task", "render", "gh:I_1", "--template", (work / "t.md").string(), "--var",
             "title=Ship", "--asset", (work / "a.png").string(), "--no-interactive"});
  ASSERT_EQ(rendered.exit_code, 0) << rendered.err;
  // The two takes pin the order within GraphQL and within REST, but not how the two interleave;
  // the create test below checks that from the full request list.
  EXPECT_EQ(r.take_keys(), (Keys{"READ_ISSUE", "UPDATE_ISSUE"}));
  EXPECT_EQ(r.take_rest(), (Keys{"GET /repos/acme/web", "POST /user-attachments/assets",
                                 "GET /user-attachments/files"}));
  const std::string url = r.uploads->url(1);
  // Uploads are numbered from 1, so this is the first and only one so far.
  EXPECT_EQ(r.uploads->stored().at(1).bytes, png);
  EXPECT_EQ(r.uploads->stored().at(1).repository_id, 1001u);
  const std::string body = r.task().issue.body.value_or("");
  // `{{ title }}` became Ship and the link to ./a.png became the uploaded URL. Only the start is
  // compared because the metadata slot follows.
  EXPECT_TRUE(body.starts_with("# Ship\n\n![shot](" + url + ")\n")) << body;
  // The record is keyed by the bare file name, not the path given to --asset, and holds the hash
  // of the bytes beside the URL.
  EXPECT_NE(body.find("\"veltrax.assets\":{\"a.png\":{\"sha256\":\"" + api::sha256_hex(png) +
                      "\",\"url\":\"" + url + "\"}}"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("\"veltrax.template\":{"), std::string::npos) << body;

  // The same render again: the recorded upload stands, the body as stored
  // is the one rendered, and nothing is sent but the read.
  const e2e::Run again =
      r.run({"task", "render", "gh:I_1", "--template", (work / "t.md").string(), "--var",
             "title=Ship", "--asset", (work / "a.png").string(), "--no-interactive"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(r.take_keys(), (Keys{"READ_ISSUE"}));
  EXPECT_TRUE(r.take_rest().empty());
}

// A Markdown task with two comments copied onto the board with its comments:
// the copies are added once; copied again, no comment is written.
TEST(E2eGitHubWrites, CopyWithCommentsFromAMarkdownFolderTwice) {
  GitHubWritesRun r;
  // A copy's origin is kept on the board's own text field.
  r.board->projects[0].fields.push_back(test::text_field("F_ORIGIN", "veltrax.origin"));
  std::ofstream(r.sandbox.work() / "notes/tasks/t1.md", std::ios::binary)
      << "---\ntitle: Take the shot\nstatus: todo\n---\nWhat to shoot.\n";
  // Comments are added through the program itself, so they are stored the way the local-md source
  // stores them and not in a layout assumed here.
  for (const char* body : {"First thought.", "Second thought."}) {
    const e2e::Run added = r.run({"task", "comment", "add", "md:t1"}, body);
    ASSERT_EQ(added.exit_code, 0) << added.err;
  }
  // Working on `md` sends GitHub nothing, so the keys taken after the copy belong to the copy
  // alone.
  EXPECT_TRUE(r.fake->requests().empty());

  const e2e::Run copied = r.run({"--json", "task", "copy", "md:t1", "--to", "gh", "--comments"});
  ASSERT_EQ(copied.exit_code, 0) << copied.err << copied.out;
  const auto first = r.take_keys();
  EXPECT_TRUE(r.take_rest().empty());
  // Only the writes are counted; how many reads a copy makes is left open.
  EXPECT_EQ(std::ranges::count(first, "CREATE_ISSUE"), 1) << json(first).dump();
  EXPECT_EQ(std::ranges::count(first, "ADD_COMMENT"), 2) << json(first).dump();
  // The board appends new issues, so the copy is the last one.
  const test::FakeBoardIssue& created = r.board->issues.back();
  ASSERT_EQ(created.comments.size(), 2u) << created.issue.id;
  // The text comes first and an origin marker is appended in an HTML comment, which is why the
  // body is matched by its start and not as a whole.
  EXPECT_TRUE(created.comments[0].body.starts_with("First thought.\n\n<!-- veltrax.comment_origin"))
      << created.comments[0].body;

  const e2e::Run again = r.run({"--json", "task", "copy", "md:t1", "--to", "gh", "--comments"});
  ASSERT_EQ(again.exit_code, 0) << again.err << again.out;
  const auto second = r.take_keys();
  // EDIT_COMMENT is in the list too: a repeated copy must neither add the comments again nor
  // rewrite the ones it finds.
  for (const char* key : {"CREATE_ISSUE", "ADD_COMMENT", "EDIT_COMMENT", "DELETE_COMMENT"}) {
    EXPECT_EQ(std::ranges::count(second, key), 0) << key << " " << json(second).dump();
  }
  EXPECT_EQ(r.board->issues.back().comments.size(), 2u);
}

// A task created from a template with an image: the image goes first (the
// repository's id, the upload, its verification), then the create holds the
// URL in its body and `veltrax.assets` in its slot.
TEST(E2eGitHubWrites, CreateFromATemplateWithAnImage) {
  GitHubWritesRun r;
  // I_P is a project: I_1 is its sub-issue.
  test::FakeBoardIssue project;
  project.issue.id = "I_P";
  project.issue.number = 2;
  project.issue.title = "Launch";
  project.memberships.push_back({"PVTI_I_P", "PVT_1", {{"Status", "Todo"}}});
  // Added behind I_1, so task() still returns I_1 for the parent set next.
  r.board->issues.push_back(std::move(project));
  r.task().issue.parent = "I_P";
  const std::filesystem::path work = r.sandbox.work();
  std::ofstream(work / "t.md", std::ios::binary)
      << "---\nveltrax_template: 1\nvariables:\n  title:\n    description: The title\n---\n"
         "# {{ title }}\n\n![shot](./a.png)\n";
  const std::string png = "\x89PNG\r\n\x1a\nnew";
  std::ofstream(work / "a.png", std::ios::binary) << png;
  const e2e::Run created = r.run({"task", "create", "gh", "--project", "I_P", "--title", "Ship it",
                                  "--template", (work / "t.md").string(), "--var", "title=Ship",
                                  "--asset", (work / "a.png").string(), "--no-interactive"});
  ASSERT_EQ(created.exit_code, 0) << created.err;
  const auto keys = r.take_keys();
  EXPECT_EQ(std::ranges::count(keys, "CREATE_ISSUE"), 1) << json(keys).dump();
  // No update may follow, so the URL has to be in the body that the create sends.
  EXPECT_EQ(std::ranges::count(keys, "UPDATE_ISSUE"), 0) << json(keys).dump();
  EXPECT_EQ(r.take_rest(), (Keys{"GET /repos/acme/web", "POST /user-attachments/assets",
                                 "GET /user-attachments/files"}));
  // The image went before the issue was created.
  const auto requests = r.fake->requests();
  // Both searches run over one copied list, so their iterators can be compared as positions in
  // time.
  const auto upload = std::ranges::find(requests, std::string("/user-attachments/assets"),
                                        &test::FakeRequest::path);
  // GraphQL requests share one path, so the create is recognised by the mutation's name in its
  // body.
  const auto create = std::ranges::find_if(requests, [](const test::FakeRequest& request) {
    return request.body.find("createIssue") != std::string::npos;
  });
  // Needed before the comparison: were no create found, `create` would be the end and any upload
  // would count as earlier. A missing upload fails the comparison by itself, since the end is not
  // before `create`.
  ASSERT_NE(create, requests.end());
  EXPECT_LT(upload, create);
  const std::string url = r.uploads->url(1);
  const std::string body = r.board->issues.back().issue.body.value_or("");
  EXPECT_TRUE(body.starts_with("# Ship\n\n![shot](" + url + ")\n")) << body;
  EXPECT_NE(body.find("\"veltrax.assets\":{\"a.png\":{\"sha256\":\"" + api::sha256_hex(png) +
                      "\",\"url\":\"" + url + "\"}}"),
            std::string::npos)
      << body;
}

// A board write that fails after its image went up: every verb names the
// attachment it leaves (GitHub takes none back), and running it again
// uploads the image anew, as the failure says.
TEST(E2eGitHubWrites, AFailedWriteNamesTheAttachmentItLeaves) {
  const std::string undone =
      "veltrax: the copy failed and was undone: nothing it wrote is left but the images it "
      "uploaded.\nit failed because: source gh could not do it: the source refused the request: "
      "No more issues\nnext: fix what the source named above, then copy again.\n";
  // The copy messages are cut in two around the task or document address, which differs from case
  // to case.
  const std::string copy_left =
      "no source can take an upload back, so these images stay where the copy sent them, and "
      "copying again uploads them anew: a.png of ";
  const std::string copy_next =
      ", uploaded to gh.\nnext: fix what stopped the copy, as said above, then copy again.\n";
  const std::string verb_left =
      "veltrax: source gh could not do it: the source refused the request: No more issues\nthe "
      "write uploaded these images to gh before it failed, and no upload can be taken back, so "
      "they stay there; running the command again uploads them anew: a.png.\nnext: fix what the "
      "source named above, then run the command again.\n";
  // `setup` runs first and must succeed, `key` names the GraphQL request that is made to fail, and
  // `err` is the whole of stderr expected from `args`.
  struct Case {
    std::string name;
    std::vector<std::string> setup;
    std::vector<std::string> args;
    std::string key;
    std::string err;
  };
  // I_new1 in the template case is the id the fake board gives the project that the setup copied,
  // so it depends on the project being the first issue created in a fresh board.
  const std::vector<Case> cases = {
      {"task copy, the create refused",
       {},
       {"task", "copy", "md:shot", "--to", "gh"},
       "CREATE_ISSUE",
       undone + copy_left + "md:shot" + copy_next},
      {"document copy, the create refused",
       {"project", "copy", "md:p", "--to", "gh"},
       {"document", "copy", "md:page", "--to", "gh"},
       "CREATE_ISSUE",
       undone + copy_left + "md:page" + copy_next},
      {"task copy onto its copy, the update refused",
       {"task", "copy", "md:plain", "--to", "gh"},
       {"task", "copy", "md:plain", "--to", "gh"},
       "UPDATE_ISSUE",
       undone + copy_left + "md:plain" + copy_next},
      {"task create from a template",
       {"project", "copy", "md:p", "--to", "gh"},
       {"task", "create", "gh", "--project", "I_new1", "--title", "Ship", "--template", "t.md",
        "--var", "title=Ship", "--asset", "a.png", "--no-interactive"},
       "CREATE_ISSUE",
       verb_left},
      {"task render",
       {},
       {"task", "render", "gh:I_1", "--template", "t.md", "--var", "title=Ship", "--asset", "a.png",
        "--no-interactive"},
       "UPDATE_ISSUE",
       verb_left},
  };
  const std::string png = "\x89PNG\r\n\x1a\nbytes";
  // Each case gets a new board, upload store and sandbox, as the upload counts and I_new1 both
  // assume nothing was created before.
  for (const Case& c : cases) {
    GitHubWritesRun r;
    // A copy's origin is kept on the board's own text field.
    r.board->projects[0].fields.push_back(test::text_field("F_ORIGIN", "veltrax.origin"));
    const std::filesystem::path work = r.sandbox.work();
    const auto write = [&](const std::filesystem::path& path, const std::string& text) {
      std::filesystem::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary) << text;
    };
    // Every case gets all the files and its arguments pick the ones it uses. The link says
    // ./a.png, while the image lies in the folder named after the task, shot.assets.
    write(work / "notes/tasks/shot.md",
          "---\ntitle: Take the shot\nstatus: todo\n---\nLook: ![shot](./a.png)\n");
    write(work / "notes/tasks/shot.assets/a.png", png);
    write(work / "notes/tasks/plain.md", "---\ntitle: Plain\nstatus: todo\n---\nNo image yet.\n");
    write(work / "notes/projects/p.md", "---\ntitle: P\nstatus: todo\n---\n");
    write(work / "notes/documents/page.md",
          "---\ntitle: Page\nproject: p\n---\nLook: ![shot](./a.png)\n");
    write(work / "notes/documents/page.assets/a.png", png);
    write(work / "a.png", png);
    write(work / "t.md",
          "---\nveltrax_template: 1\nvariables:\n  title:\n    description: The title\n---\n"
          "# {{ title }}\n\n![shot](./a.png)\n");
    if (!c.setup.empty()) {
      const e2e::Run set = r.run(c.setup);
      ASSERT_EQ(set.exit_code, 0) << c.name << set.err;
    }
    // This is the case that copies onto its own copy. The setup copied a task without an image;
    // adding one now gives the second run something to upload and a body to update.
    if (c.setup == c.args) {
      write(work / "notes/tasks/plain.md",
            "---\ntitle: Plain\nstatus: todo\n---\nNow: ![shot](./a.png)\n");
      write(work / "notes/tasks/plain.assets/a.png", png);
    }
    std::vector<std::string> args = c.args;
    // Bare names become absolute paths once the sandbox is known. It works on a copy, so the
    // comparison of setup and args above still sees the original words.
    for (std::string& arg : args) {
      if (arg == "a.png" || arg == "t.md") arg = (work / arg).string();
    }
    // Ids and bodies of all issues, so comparing two snapshots shows an issue added, lost or
    // rewritten.
    const auto bodies = [&] {
      std::vector<std::pair<std::string, std::string>> held;
      for (const auto& issue : r.board->issues) {
        held.emplace_back(issue.issue.id, issue.issue.body.value_or(""));
      }
      return held;
    };
    const auto before = bodies();
    // The next request of the key fails.
    const std::vector<std::string> sent = r.fake->keys();
    // Faults are placed by their number among requests of that key, and the setup may have used
    // some up: after one CREATE_ISSUE in the setup, the second is refused; after none, the first.
    r.board->fail(c.key, static_cast<std::size_t>(std::ranges::count(sent, c.key)) + 1,
                  test::graphql_error_fault("No more issues"));
    const e2e::Run failed = r.run(args);
    EXPECT_EQ(failed.exit_code, 1) << c.name << failed.out;
    // The image went up before the refused write and is still there.
    EXPECT_EQ(r.uploads->stored().size(), 1u) << c.name;
    EXPECT_EQ(failed.err, c.err) << c.name;
    EXPECT_EQ(bodies(), before) << c.name;

    const e2e::Run again = r.run(args);
    EXPECT_EQ(again.exit_code, 0) << c.name << again.err;
    // The URL is recorded only in the body, and that write never landed, so the rerun has nothing
    // to reuse and uploads a second time.
    EXPECT_EQ(r.uploads->stored().size(), 2u) << c.name;
  }
}
}  // namespace
}  // namespace veltrax::e2e
