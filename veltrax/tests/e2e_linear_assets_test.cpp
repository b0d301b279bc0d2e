// Image assets and template renders of a `linear` source end to end over
// the fake Linear and its file storage, with the requests each verb sent.
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/fake_clock_server.hpp"
#include "tests/support/fake_linear.hpp"
#include "tests/support/fake_linear_items.hpp"
#include "tests/support/fake_linear_uploads.hpp"
#include "veltrax/tests/e2e_support.hpp"

namespace veltrax::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::FakeLinear;
using test::FakeLinearItems;
using test::FakeLinearState;
using test::FakeLinearUploads;
using test::LinearDoc;

// Runs the command line in a sandbox against a fake Linear server and its file storage, then
// checks the output, the stored items and the requests that led there. LinearAssets holds one such
// setup: its run passes the API key and the simulated clock through the environment, and
// take_names and take_file_methods hand back what was requested since they were last called. A
// test that wants to see one step alone must therefore drain the earlier requests first. Faults
// are armed on the fakes just before the command they should hit, and the last test then repeats
// the command without one.
constexpr std::string_view kAssetsE2eKey = "lin_api_assets_e2e_0123456789";
// The eight-byte PNG signature followed by a few plain bytes: enough to look like a PNG by its
// header, though no image decoder could draw it.
const std::string kAssetsE2ePng = "\x89PNG\r\n\x1a\nshot";

// The stream is a temporary, so the file is flushed and closed when the statement ends, before a
// command can read it. Binary mode keeps the \r\n of the PNG signature as it is on every platform.
// Writing to an existing path replaces its content, which the failure test uses to change a task
// between two copies.
void assets_e2e_write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A Linear team beside a Markdown folder, on a clock that wakes every
// sleep at once.
class LinearAssets {
 public:
  // The server starts in the initializer list because its endpoint has to be known when the user
  // config is written below. The other members are already default-constructed by the time the
  // body runs, so the clock and the sandbox can be used here.
  LinearAssets() : fake_(FakeLinear::start(std::string(kAssetsE2eKey))) {
    test::FakeLinearWorkspace team;
    team.workflow_states = {{"s-todo", "Todo", "unstarted"}, {"s-done", "Done", "completed"}};
    team.project_statuses = {{"ps-todo", "Todo", "planned", 1.0},
                             {"ps-done", "Done", "completed", 2.0}};
    fake_->serve_workspace(team);
    // The generated items include project-1 and project-2, which the tests name when they create
    // tasks and documents.
    state_ = FakeLinearState::attach(*fake_, FakeLinearItems::generate(2));
    uploads_ = FakeLinearUploads::attach(*fake_, std::string(kAssetsE2eKey));
    clock_.start_answering();
    sandbox_.write_user_config(
        "sources:\n"
        "  lin:\n    plugin: linear\n    config:\n      endpoint: \"" +
        fake_->endpoint() +
        "\"\n      team: ENG\n      status_mapping: {todo: Todo, done: Done}\n"
        "  md:\n    plugin: local-md\n    config:\n      root: " +
        (sandbox_.work() / "notes").string() + "\n");
    for (const char* kind : {"tasks", "projects", "documents"}) {
      fs::create_directories(sandbox_.work() / "notes" / kind);
    }
  }

  // Runs one command with the fake's key and clock in its environment, feeding it standard input
  // only when input is given. Tests should go through here rather than the sandbox, since this is
  // also where the output is checked for the key.
  Run run(const std::vector<std::string>& args,
          const std::optional<std::string>& input = std::nullopt) const {
    const std::map<std::string, std::string> env{{"LINEAR_API_KEY", std::string(kAssetsE2eKey)},
                                                 {"QZV_SIMULATED_CLOCK", clock_.variable(1)}};
    Run run = input ? sandbox_.run_with_input(args, *input, env) : sandbox_.run(args, env);
    // Looks for the first 12 characters of the key only, so a key that was printed cut short fails
    // the test too. Failed commands are checked in the same way as successful ones.
    for (const std::string* text : {&run.out, &run.err}) {
      EXPECT_EQ(text->find(kAssetsE2eKey.substr(0, 12)), std::string::npos) << *text;
    }
    return run;
  }
  // Uses EXPECT because gtest's ASSERT macros return without a value and so need a void function.
  // Empty output gives a null json, and output that doesn't parse gives a discarded value instead
  // of an exception, so the caller's own checks still run.
  json run_json(const std::vector<std::string>& args) const {
    std::vector<std::string> with = {"--json"};
    with.insert(with.end(), args.begin(), args.end());
    const Run ran = run(with);
    EXPECT_EQ(ran.exit_code, 0) << ran.err << ran.out;
    return ran.out.empty() ? json() : json::parse(ran.out, nullptr, false);
  }
  // The names of the GraphQL requests since the last call.
  std::vector<std::string> take_names() {
    const auto all = fake_->names();
    // seen_ is a position in the server's full log: with 3 names already taken and 5 in the log,
    // the last 2 are returned and seen_ becomes 5.
    std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
    seen_ = all.size();
    return fresh;
  }
  // The methods of the file requests since the last call.
  std::vector<std::string> take_file_methods() {
    std::vector<std::string> methods;
    for (const test::FakeRequest& request : fake_->service().requests()) {
      // GraphQL requests are POSTs, so what remains is the traffic with the file storage.
      if (request.method != "POST") methods.push_back(request.method);
    }
    // files_seen_ counts positions in the filtered list, not in the server's log. After POST, PUT,
    // POST, GET the list is PUT, GET; with files_seen_ at 1, only GET is returned.
    std::vector<std::string> fresh(methods.begin() + static_cast<std::ptrdiff_t>(files_seen_),
                                   methods.end());
    files_seen_ = methods.size();
    return fresh;
  }
  const fs::path& work() const { return sandbox_.work(); }
  FakeLinear& fake() { return *fake_; }
  FakeLinearState& state() { return *state_; }
  FakeLinearUploads& uploads() { return *uploads_; }
  const test::FakeClockServer& clock() const { return clock_; }

 private:
  // Declared first so that it is destroyed last, after the state and uploads attached to it.
  std::unique_ptr<FakeLinear> fake_;
  std::shared_ptr<FakeLinearState> state_;
  std::shared_ptr<FakeLinearUploads> uploads_;
  test::FakeClockServer clock_;
  Sandbox sandbox_;
  std::size_t seen_ = 0;
  std::size_t files_seen_ = 0;
};

TEST(E2eLinearAssets, CopyingAMarkdownTaskWithAnImage) {
  LinearAssets lin;
  assets_e2e_write(lin.work() / "notes/tasks/shot.md",
                   "---\ntitle: Take the shot\nstatus: todo\n---\nLook: ![shot](./a.png)\n");
  assets_e2e_write(lin.work() / "notes/tasks/shot.assets/a.png", kAssetsE2ePng);
  // The PUT is limited once: the wait is slept on the run's clock.
  lin.uploads().fault("PUT", {429, {{"retry-after", "30"}}, ""});

  lin.run_json({"task", "copy", "md:shot", "--to", "lin"});
  const auto names = lin.take_names();
  const auto grant = std::ranges::find(names, "asset_upload_mutation");
  const auto create = std::ranges::find(names, "issue_create_mutation");
  // Both searches must succeed before the order is compared: a missing create would be end(), and
  // any grant found would compare as earlier than that.
  ASSERT_NE(grant, names.end()) << json(names).dump();
  ASSERT_NE(create, names.end()) << json(names).dump();
  // The upload has to come first because the issue's description is created with the served URL
  // already in it.
  EXPECT_LT(grant, create);
  EXPECT_EQ(std::ranges::count(names, "asset_upload_mutation"), 1);
  EXPECT_EQ(std::ranges::count(names, "issue_create_mutation"), 1);
  // The first PUT gets the 429, the second stores the bytes, and the GET reads them back. With
  // just one asset_upload_mutation counted above, the retry reused the same grant.
  EXPECT_EQ(lin.take_file_methods(), (std::vector<std::string>{"PUT", "PUT", "GET"}));
  // One sleep of 30 seconds, the retry-after value of the fault. The fake clock answers it at
  // once, so the test doesn't really wait.
  EXPECT_EQ(lin.clock().sleeps(), (std::vector<api::Duration>{{30, 0}}));
  // Uploads are numbered from 1, and the same number finds the grant below.
  EXPECT_EQ(lin.uploads().stored().at(1).bytes, kAssetsE2ePng);

  const std::string served = lin.uploads().grant(1).asset_url;
  const auto items = lin.state().items();
  // Refers into the local items, which must outlive it. The new issue is the last one held.
  const test::FakeLinearIssue& issue = items.issues.back();
  ASSERT_TRUE(issue.description);
  EXPECT_TRUE(issue.description->starts_with("Look: ![shot](" + served + ")\n"))
      << *issue.description;
  // Beside the visible text, the description carries a record of the upload under the image's
  // name, with its hash. The second copy below relies on such a record to skip the upload.
  EXPECT_NE(issue.description->find("\"veltrax.assets\":{\"a.png\":{\"sha256\":\""),
            std::string::npos)
      << *issue.description;

  // Copied again, the recorded upload stands: nothing is uploaded.
  lin.run_json({"task", "copy", "md:shot", "--to", "lin"});
  const auto again = lin.take_names();
  EXPECT_EQ(std::ranges::count(again, "asset_upload_mutation"), 0) << json(again).dump();
  EXPECT_EQ(std::ranges::count(again, "issue_create_mutation"), 0) << json(again).dump();
  // An image that is already recorded isn't even read back, so neither PUT nor GET appears.
  EXPECT_TRUE(lin.take_file_methods().empty());
}

// Creates a task from a template, then renders it twice without naming the template again: once
// with the same value, which must write nothing, and once with a new one, which must update the
// issue.
TEST(E2eLinearAssets, RenderingATaskInPlace) {
  LinearAssets lin;
  assets_e2e_write(lin.work() / "t.md",
                   "---\nveltrax_template: 1\nvariables:\n  title:\n    description: The "
                   "title\n---\n# {{ title }}\n");
  // Qualified because inside a TEST body a plain Run would find the private member function
  // testing::Test::Run.
  const e2e::Run created = lin.run({"task", "create", "lin", "--project", "project-1", "--title",
                                    "Ship it", "--template", (lin.work() / "t.md").string(),
                                    "--var", "title=Ship", "--no-interactive"});
  ASSERT_EQ(created.exit_code, 0) << created.err;
  // The first line of the output is the new item's id, which the render commands take as their
  // argument.
  const std::string id = created.out.substr(0, created.out.find('\n'));
  // Drops the requests of the create, so that the next call returns those of the render alone.
  lin.take_names();

  const e2e::Run unchanged =
      lin.run({"task", "render", id, "--var", "title=Ship", "--no-interactive"});
  ASSERT_EQ(unchanged.exit_code, 0) << unchanged.err;
  EXPECT_NE(unchanged.out.find("changed:      no\n"), std::string::npos) << unchanged.out;
  // Comparing the whole list shows that no mutation was sent, not merely that the expected reads
  // were.
  EXPECT_EQ(lin.take_names(),
            (std::vector<std::string>{"team_context_query", "issue_by_id_query"}));

  const e2e::Run changed =
      lin.run({"task", "render", id, "--var", "title=Shipped", "--no-interactive"});
  ASSERT_EQ(changed.exit_code, 0) << changed.err;
  const auto names = lin.take_names();
  EXPECT_EQ(std::ranges::count(names, "issue_update_mutation"), 1) << json(names).dump();
  const auto items = lin.state().items();
  EXPECT_TRUE(items.issues.back().description->starts_with("# Shipped\n"))
      << *items.issues.back().description;
}

// A project and a document made from a template render again in place:
// unchanged, one read; changed, the regeneration reads again and writes the
// content once.
TEST(E2eLinearAssets, RenderingAProjectAndADocumentInPlace) {
  LinearAssets lin;
  const std::string templ = (lin.work() / "t.md").string();
  assets_e2e_write(templ,
                   "---\nveltrax_template: 1\nvariables:\n  title:\n    description: The "
                   "title\n---\n# {{ title }}\n");
  // What differs between the two kinds: the arguments that create one, and the names of the
  // requests that read and write it.
  struct Case {
    std::string kind;
    std::vector<std::string> create;
    std::string read;
    std::string write;
  };
  const Case cases[] = {
      {"project",
       {"project", "create", "lin", "--id", "launch", "--title", "Launch"},
       "project_by_id_query",
       "project_update_mutation"},
      {"document",
       {"document", "create", "lin", "--project", "project-1", "--title", "Notes"},
       "document_by_id_query",
       "document_update_mutation"},
  };
  // Both kinds run against the same fake, so each round has to drain its create's requests before
  // looking at its renders.
  for (const Case& c : cases) {
    std::vector<std::string> create = c.create;
    create.insert(create.end(), {"--template", templ, "--var", "title=Ship", "--no-interactive"});
    const e2e::Run created = lin.run(create);
    ASSERT_EQ(created.exit_code, 0) << c.kind << ": " << created.err;
    const std::string id = created.out.substr(0, created.out.find('\n'));
    ASSERT_TRUE(id.starts_with("lin:")) << c.kind << ": " << created.out;
    lin.take_names();

    const e2e::Run unchanged =
        lin.run({c.kind, "render", id, "--var", "title=Ship", "--no-interactive"});
    ASSERT_EQ(unchanged.exit_code, 0) << c.kind << ": " << unchanged.err;
    EXPECT_NE(unchanged.out.find("changed:      no\n"), std::string::npos) << unchanged.out;
    EXPECT_EQ(lin.take_names(), (std::vector<std::string>{"team_context_query", c.read})) << c.kind;

    const e2e::Run changed =
        lin.run({c.kind, "render", id, "--var", "title=Shipped", "--no-interactive"});
    ASSERT_EQ(changed.exit_code, 0) << c.kind << ": " << changed.err;
    // The team lookup, the verb's read, then the regeneration's own read
    // and its write.
    EXPECT_EQ(lin.take_names(),
              (std::vector<std::string>{"team_context_query", c.read, c.read, c.write}))
        << c.kind;
    const auto items = lin.state().items();
    // The item made in this round is the last of its kind. The content is copied out, so it
    // doesn't depend on items.
    const std::optional<std::string> content =
        c.kind == "project" ? items.projects.back().content : items.documents.back().content;
    ASSERT_TRUE(content) << c.kind;
    EXPECT_TRUE(content->starts_with("# Shipped\n")) << *content;
    // The template record must survive the rewrite, not just the new text.
    EXPECT_NE(content->find("\"veltrax.template\""), std::string::npos) << *content;
  }
}

// A document created with an image: after the team lookup and once its
// project is found, the upload comes first, then the create holding the
// served URL and the upload's record.
TEST(E2eLinearAssets, CreatingADocumentWithAnImage) {
  LinearAssets lin;
  assets_e2e_write(lin.work() / "a.png", kAssetsE2ePng);
  // The body comes from standard input and links ./a.png, while --asset gives the file's full
  // path; the two meet by file name.
  const e2e::Run created = lin.run({"document", "create", "lin", "--project", "project-2",
                                    "--title", "Shots", "--asset", (lin.work() / "a.png").string()},
                                   "Look: ![shot](./a.png)\n");
  ASSERT_EQ(created.exit_code, 0) << created.err;
  const auto names = lin.take_names();
  // Guards the three indexed reads below, which would run past the end of a shorter list.
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names[0], "team_context_query") << json(names).dump();
  EXPECT_EQ(names[1], "project_by_id_query") << json(names).dump();
  EXPECT_EQ(names[2], "asset_upload_mutation") << json(names).dump();
  EXPECT_EQ(std::ranges::count(names, "document_create_mutation"), 1) << json(names).dump();
  EXPECT_EQ(lin.take_file_methods(), (std::vector<std::string>{"PUT", "GET"}));
  const std::string served = lin.uploads().grant(1).asset_url;
  const auto items = lin.state().items();
  const std::optional<std::string>& content = items.documents.back().content;
  ASSERT_TRUE(content);
  EXPECT_TRUE(content->starts_with("Look: ![shot](" + served + ")\n")) << *content;
  EXPECT_NE(content->find("\"veltrax.assets\":{\"a.png\":{\"sha256\":\""), std::string::npos)
      << *content;
}

// A write that fails after its image went up: every verb names the upload
// it leaves (no undo takes one back), whatever step failed, and running it
// again uploads the image anew, as the failure says.
TEST(E2eLinearAssets, AFailedWriteNamesTheUploadItLeaves) {
  // The item's name goes between copy_left and copy_next, so a case reads "a.png of md:shot,
  // uploaded to lin."
  const std::string copy_left =
      "\nnext: fix what the source named above, then copy again.\nno source can take an upload "
      "back, so these images stay where the copy sent them, and copying again uploads them anew: "
      "a.png of ";
  const std::string copy_next =
      ", uploaded to lin.\nnext: fix what stopped the copy, as said "
      "above, then copy again.\n";
  const std::string verb_left =
      "veltrax: source lin could not do it: the source refused the request: boom\nthe write "
      "uploaded these images to lin before it failed, and no upload can be taken back, so they "
      "stay there; running the command again uploads them anew: a.png.\nnext: fix what the "
      "source named above, then run the command again.\n";
  // A case runs setup, if there is one, which must succeed, then arms fault and runs args. In
  // args, {made} stands for the id that setup printed; in err, {served} stands for the upload's
  // URL. Both are known only while the case runs.
  struct Case {
    std::string name;
    std::vector<std::string> setup;
    std::vector<std::string> args;
    std::function<void(LinearAssets&)> fault;
    std::string err;
  };
  // The next request of `doc` is refused.
  const auto refuse = [](LinearDoc doc) {
    // The count is taken when the fault is armed, not when the case is built, so requests sent by
    // the setup are passed over: if it sent one create, the second is refused. doc is captured by
    // value because the returned function outlives the call.
    return [doc](LinearAssets& lin) {
      lin.state().fault(doc, lin.fake().count(doc) + 1, test::linear_error("boom"));
    };
  };
  const std::string undone =
      "veltrax: the copy failed and was undone: nothing it wrote is left but the images it "
      "uploaded.\nit failed because: source lin could not do it: the source refused the request: ";
  const std::vector<Case> cases = {
      {"task copy, the create refused",
       {},
       {"task", "copy", "md:shot", "--to", "lin"},
       refuse(LinearDoc::issue_create_mutation),
       undone + "boom" + copy_left + "md:shot" + copy_next},
      {"task copy, the upload's read back failed",
       {},
       {"task", "copy", "md:shot", "--to", "lin"},
       [](LinearAssets& lin) {
         // The PUT has succeeded by then, so the bytes are stored although the image can't be
         // verified and no issue is created.
         lin.uploads().fault("GET", {404, {}, ""});
       },
       undone + "Linear asset a.png verifying read failed: {served}: HTTP 404 Not Found" +
           copy_left + "md:shot" + copy_next},
      {"document copy, the create refused",
       {"project", "copy", "md:p", "--to", "lin"},
       {"document", "copy", "md:page", "--to", "lin"},
       refuse(LinearDoc::document_create_mutation),
       undone + "boom" + copy_left + "md:page" + copy_next},
      {"task copy onto its copy, the update refused",
       {"task", "copy", "md:plain", "--to", "lin"},
       {"task", "copy", "md:plain", "--to", "lin"},
       refuse(LinearDoc::issue_update_relations_mutation),
       undone + "boom" + copy_left + "md:plain" + copy_next},
      {"document create",
       {},
       {"document", "create", "lin", "--project", "project-2", "--title", "Shots", "--asset",
        "a.png"},
       refuse(LinearDoc::document_create_mutation),
       verb_left},
      {"task create from a template",
       {},
       {"task", "create", "lin", "--project", "project-1", "--title", "Ship", "--template", "t.md",
        "--var", "title=Ship", "--asset", "a.png", "--no-interactive"},
       refuse(LinearDoc::issue_create_mutation),
       verb_left},
      {"task render with a new image",
       {"task", "create", "lin", "--project", "project-1", "--title", "Ship", "--template", "t.md",
        "--var", "title=Ship", "--asset", "a.png", "--no-interactive"},
       {"task", "render", "{made}", "--template", "t.md", "--var", "title=Ship", "--asset",
        "new/a.png", "--no-interactive"},
       refuse(LinearDoc::issue_update_mutation),
       verb_left},
  };
  // A fresh fake per case keeps request counts, grant numbers and stored uploads from carrying
  // over.
  for (const Case& c : cases) {
    LinearAssets lin;
    assets_e2e_write(lin.work() / "notes/tasks/shot.md",
                     "---\ntitle: Take the shot\nstatus: todo\n---\nLook: ![shot](./a.png)\n");
    assets_e2e_write(lin.work() / "notes/tasks/shot.assets/a.png", kAssetsE2ePng);
    assets_e2e_write(lin.work() / "notes/tasks/plain.md",
                     "---\ntitle: Plain\nstatus: todo\n---\nNo image yet.\n");
    assets_e2e_write(lin.work() / "notes/projects/p.md", "---\ntitle: P\nstatus: todo\n---\n");
    assets_e2e_write(lin.work() / "notes/documents/page.md",
                     "---\ntitle: Page\nproject: p\n---\nLook: ![shot](./a.png)\n");
    assets_e2e_write(lin.work() / "notes/documents/page.assets/a.png", kAssetsE2ePng);
    assets_e2e_write(lin.work() / "a.png", kAssetsE2ePng);
    assets_e2e_write(lin.work() / "t.md",
                     "---\nveltrax_template: 1\nvariables:\n  title:\n    description: The "
                     "title\n---\n# {{ title }}\n\n![shot](./a.png)\n");
    // Same file name as the first image but different bytes, so the render can't settle for the
    // upload recorded by its setup.
    assets_e2e_write(lin.work() / "new/a.png", kAssetsE2ePng + "new");
    std::string made;
    if (!c.setup.empty()) {
      std::vector<std::string> setup = c.setup;
      for (std::string& arg : setup) {
        // Bare file names become full paths in the sandbox; the copy is needed because the cases
        // are const.
        if (arg == "a.png" || arg == "t.md") arg = (lin.work() / arg).string();
      }
      const e2e::Run set = lin.run(setup);
      ASSERT_EQ(set.exit_code, 0) << c.name << set.err;
      made = set.out.substr(0, set.out.find('\n'));
    }
    // What the setup uploaded.
    const std::size_t base = lin.uploads().stored().size();
    // The copy onto a copy: the image is new there.
    if (c.setup == c.args) {
      assets_e2e_write(lin.work() / "notes/tasks/plain.md",
                       "---\ntitle: Plain\nstatus: todo\n---\nNow: ![shot](./a.png)\n");
      assets_e2e_write(lin.work() / "notes/tasks/plain.assets/a.png", kAssetsE2ePng);
    }
    std::vector<std::string> args = c.args;
    for (std::string& arg : args) {
      if (arg == "a.png" || arg == "t.md" || arg == "new/a.png") arg = (lin.work() / arg).string();
      if (arg == "{made}") arg = made;
    }
    // Taken after the setup and before the fault, so the comparison below covers the failing
    // command alone.
    const auto before = lin.state().items();
    c.fault(lin);
    // Only document create reads its body from standard input here; the other commands take theirs
    // from files or templates.
    const std::optional<std::string> input =
        args[1] == "create" && args[0] == "document"
            ? std::optional<std::string>("Look: ![shot](./a.png)\n")
            : std::nullopt;
    const e2e::Run failed = lin.run(args, input);
    EXPECT_EQ(failed.exit_code, 1) << c.name << failed.out;
    // The failed command leaves exactly one more stored image, the one its message has to name.
    EXPECT_EQ(lin.uploads().stored().size(), base + 1) << c.name;
    std::string err = c.err;
    // The 8 is the length of {served}. Grant 1 is the right one because the case using it has no
    // setup and so uploads nothing earlier.
    if (const auto at = err.find("{served}"); at != std::string::npos) {
      err.replace(at, 8, lin.uploads().grant(1).asset_url);
    }
    EXPECT_EQ(failed.err, err) << c.name;
    // Nothing else of the write is left.
    const auto held = [](const test::FakeLinearItems& items) {
      std::vector<std::pair<std::string, std::optional<std::string>>> texts;
      for (const auto& issue : items.issues) texts.emplace_back(issue.id, issue.description);
      for (const auto& document : items.documents) {
        texts.emplace_back(document.id, document.content);
      }
      for (const auto& project : items.projects) texts.emplace_back(project.id, project.content);
      return texts;
    };
    EXPECT_EQ(held(lin.state().items()), held(before)) << c.name;

    // The fault hit a single request, so the same command now succeeds. It sends the image again
    // instead of reusing the one left behind, which makes two uploads beyond the setup's.
    const e2e::Run again = lin.run(args, input);
    EXPECT_EQ(again.exit_code, 0) << c.name << again.err;
    EXPECT_EQ(lin.uploads().stored().size(), base + 2) << c.name;
  }
}
}  // namespace
}  // namespace veltrax::e2e
