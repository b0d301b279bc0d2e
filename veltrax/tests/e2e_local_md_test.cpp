// A configured Markdown folder source, as the built program reports it:
// built beside the others (while a kind this build has no factory for stays
// a broken source instead of failing the whole configuration), read page by
// page, shown with its comments and assets, and a file it cannot read
// turning a list into a partial answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "veltrax/tests/e2e_support.hpp"

namespace veltrax::e2e {
namespace {

// Runs the built program against a throwaway notes folder and compares its exit code, standard
// output and standard error with fixed text. Each test makes its own Sandbox, writes the
// configuration and the Markdown files, and only then starts a command, since the command sees
// just what is on disk at that moment. Where a command changes the folder, the test reads the
// files back or checks which names exist. Output that contains the sandbox's path goes through
// `scrub`, which puts `{work}` in its place so the expected text can be constant.
constexpr std::string_view kMarkdownConfig =
    "sources:\n  md:\n    plugin: local-md\n    config:\n      root: notes\n";

// Writes `text` at `relative` below the sandbox's notes folder.
void write_note(const Sandbox& sandbox, const std::string& relative, const std::string& text) {
  // An output stream does not create missing folders, and a failed open would go unnoticed here,
  // so the parent path is made first.
  const auto path = sandbox.work() / "notes" / relative;
  std::filesystem::create_directories(path.parent_path());
  // The temporary stream closes at the end of this statement, so the file is complete before any
  // command runs. Binary mode keeps the bytes as given.
  std::ofstream(path, std::ios::binary) << text;
}

// Counts line ends, not lines of text: a blank line adds one, and a last line without a newline
// adds nothing.
std::size_t line_count(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(E2eLocalMd, SourcesListShowsTheSource) {
  Sandbox sandbox;
  std::filesystem::create_directories(sandbox.work() / "notes/tasks");
  sandbox.write_config(R"(sources:
  md:
    plugin: local-md
    config:
      root: notes
  lin:
    plugin: linear
    config: {team: ENG}
)");
  const auto run = sandbox.run({"sources", "list"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // `lin` comes before `md` although the configuration names `md` first. The source without its
  // key keeps its row, with the reason in place of its capabilities.
  EXPECT_EQ(sandbox.scrub(run.out),
            "lin  linear    unavailable — authentication for this source failed: set "
            "environment variable LINEAR_API_KEY\n"
            "md   local-md  native: label, status, search-title, search-content, project, "
            "orphan-tasks; deps: task both-directions, project both-directions; page <= 200\n\n");
  // An unavailable source is part of the table, so it neither warns on standard error nor changes
  // the exit code.
  EXPECT_EQ(run.err, "");
}

TEST(E2eLocalMd, ListsArePagedFromTheFolder) {
  Sandbox sandbox;
  sandbox.write_config(std::string(kMarkdownConfig));
  // With at most 200 items to a page, 450 tasks need three: 200, 200 and 50. The number is padded
  // to three digits so that text order equals number order; unpadded, t10 would sort before t2.
  for (int i = 1; i <= 450; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "tasks/t%03d.md", i);
    write_note(sandbox, name, "---\ntitle: Task " + std::to_string(i) + "\nstatus: todo\n---\n");
  }
  // More rows than a source page holds are read from three of them.
  const auto all = sandbox.run({"task", "list", "--limit", "500", "--explain"});
  EXPECT_EQ(all.exit_code, 0) << all.err;
  EXPECT_TRUE(all.out.starts_with("md:t001  todo  Task 1\nmd:t002  todo  Task 2\n")) << all.out;
  EXPECT_NE(all.out.find("md:t450  todo  Task 450\n\nplan:\n  md (local-md)  3 page(s)\n"),
            std::string::npos)
      << all.out;
  // The four extra line ends are the blank line after the rows, `plan:`, the `md` line, and one
  // more that closes the output.
  EXPECT_EQ(line_count(all.out), 450u + 4u);

  const auto json = sandbox.run({"--json", "task", "list", "--limit", "500"});
  EXPECT_EQ(json.exit_code, 0) << json.err;
  EXPECT_NE(json.out.find("\"pages_fetched\": 3"), std::string::npos) << json.out;

  // 300 falls halfway through the second page of 200 rows, so the token has to resume at row 301
  // and not at a page boundary.
  const auto first = sandbox.run({"task", "list", "--limit", "300"});
  constexpr std::string_view kHint = "next page: --page ";
  const auto hint = first.out.find(kHint);
  // The test must stop here if the hint is absent: npos plus the hint's 18 characters would wrap
  // to offset 17 and cut a token out of unrelated text.
  ASSERT_NE(hint, std::string::npos) << first.out;
  const auto token_start = hint + kHint.size();
  // The search for the newline starts at the token, so line ends of the rows before it do not
  // matter.
  const std::string token =
      first.out.substr(token_start, first.out.find('\n', token_start) - token_start);
  const auto second = sandbox.run({"task", "list", "--limit", "300", "--page", token});
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_TRUE(second.out.starts_with("md:t301  todo  Task 301\n")) << second.out;
  // The remaining 150 rows end in a plain blank line, with no further page hint.
  EXPECT_TRUE(second.out.ends_with("md:t450  todo  Task 450\n\n")) << second.out;
}

// The asset folder a create that did not finish leaves makes a task create
// (named after its title) take the next name, and a create given `--id`
// refuse, however often it is run.
TEST(E2eLocalMd, ACreateGivenAnIdIsNeverRenamed) {
  Sandbox sandbox;
  sandbox.write_config(std::string(kMarkdownConfig));
  // Each of the three folders gets a `bar.assets` with a file in it but no `bar.md`, so the name
  // is taken by the assets alone.
  write_note(sandbox, "projects/bar.assets/left.png", "png");
  write_note(sandbox, "documents/bar.assets/left.png", "png");
  write_note(sandbox, "tasks/bar.assets/left.png", "png");
  // The document and task creates below are filed under this project, so it has to exist for them
  // to get as far as the asset folder.
  write_note(sandbox, "projects/p.md", "---\ntitle: P\n---\n");
  for (const std::string kind : {"project", "document"}) {
    // The second round shows that the first refusal removed nothing and left nothing behind that
    // would let the same command through.
    for (int round = 0; round < 2; ++round) {
      std::vector<std::string> args{kind, "create", "md", "--id", "bar", "--title", "Bar"};
      if (kind == "document") args.insert(args.end(), {"--project", "p"});
      const auto run = sandbox.run_with_input(args, "Body\n");
      EXPECT_EQ(run.exit_code, 1) << kind << run.out;
      EXPECT_NE(run.err.find("cannot create " + kind + " bar: the asset folder "),
                std::string::npos)
          << run.err;
    }
    // Adding an "s" to the kind gives the folder name, such as `project` to `projects`.
    const auto folder = sandbox.work() / "notes" / (kind + "s");
    EXPECT_FALSE(std::filesystem::exists(folder / "bar.md")) << kind;
    // `bar-2` is the name a rename would have picked, as the task create below does.
    EXPECT_FALSE(std::filesystem::exists(folder / "bar-2.md")) << kind;
  }
  const auto offered = sandbox.run_with_input(
      {"task", "create", "md", "--project", "p", "--title", "Bar"}, "Body\n");
  EXPECT_EQ(offered.exit_code, 0) << offered.err;
  EXPECT_EQ(offered.out, "md:bar-2\n");
}

TEST(E2eLocalMd, TaskShowReadsCommentsAndAssetsInReferenceOrder) {
  Sandbox sandbox;
  sandbox.write_config(std::string(kMarkdownConfig));
  // The text refers to b.png before a.png and never to c.png, so reference order (b, a, c) differs
  // from name order. The comment's update time carries a +01:00 offset: 10:00 there must be shown
  // as 09:00Z.
  write_note(sandbox, "tasks/shot.md",
             "---\ntitle: Take the screenshots\nstatus: doing\n---\n"
             "Second: ![b](./b.png)\nFirst: ![a](./a.png)\n\n"
             "## Comments\n\n"
             "<!-- veltrax:comment id=\"c-1\" author=\"Ada\" created_at=\"2025-03-01T09:00:00Z\" "
             "updated_at=\"2025-03-02T10:00:00+01:00\" -->\n"
             "### Ada — 2025-03-01T09:00:00Z\n\nTaken.\n\n<!-- /veltrax:comment -->\n");
  for (const char* name : {"a.png", "b.png", "c.png"}) {
    // Each asset holds its own file name as its bytes, which gives the three files different,
    // unchanging digests in the expected output.
    write_note(sandbox, std::string("tasks/shot.assets/") + name, name);
  }
  const auto run = sandbox.run({"task", "show", "md:shot"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // The comments section is cut from the body and shown as a comment of its own, without its
  // markers or heading. `doing` is shown as its category with the file's word in brackets.
  EXPECT_EQ(sandbox.scrub(run.out),
            "id:        md:shot\n"
            "title:     Take the screenshots\n"
            "status:    in-progress (doing)\n"
            "project:   none\n"
            "location:  path {work}/notes/tasks/shot.md\n"
            "\n"
            "Second: ![b](./b.png)\nFirst: ![a](./a.png)\n"
            "\n"
            "assets: 3\n"
            "  b.png  image/png  "
            "5f59d8e87a6efbf43f23410175de477396d74daf9ade43b442ca02fc5413ad1d  "
            "{work}/notes/tasks/shot.assets/b.png\n"
            "  a.png  image/png  "
            "7f071235805fbf58a2524f77bff76e1391d0d1cfe2f4c190d73054495e05b460  "
            "{work}/notes/tasks/shot.assets/a.png\n"
            "  c.png  image/png  "
            "58704e585ac93cab490a96fc2c01fb0b44ab612bc2322023d771d0643964fad5  "
            "{work}/notes/tasks/shot.assets/c.png\n"
            "\n"
            "comments: 1\n"
            "\n"
            "comment:  c-1\n"
            "author:   Ada\n"
            "created:  2025-03-01T09:00:00Z\n"
            "updated:  2025-03-02T09:00:00Z\n"
            "\n"
            "Taken.\n"
            "\n");
  EXPECT_EQ(run.err, "");
}

TEST(E2eLocalMd, AFileThatDoesNotReadMakesAPartialAnswerNamingIt) {
  Sandbox sandbox;
  sandbox.write_config(std::string(kMarkdownConfig));
  write_note(sandbox, "tasks/a.md", "---\ntitle: A\nproject: web\n---\n");
  // `High` fails on its capital letter alone, as the accepted word is `high`. The files on either
  // side of it are valid, which shows that one bad file holds back the others.
  write_note(sandbox, "tasks/b.md", "---\ntitle: B\nproject: web\npriority: High\n---\n");
  write_note(sandbox, "tasks/c.md", "---\ntitle: C\nproject: api\n---\n");

  const auto broken = sandbox.run({"task", "list"});
  EXPECT_EQ(broken.exit_code, 4);
  // Not even the valid tasks A and C are listed; only the closing newline is printed.
  EXPECT_EQ(broken.out, "\n");
  EXPECT_EQ(sandbox.scrub(broken.err),
            "veltrax: source md could not answer: the source returned data this interface cannot "
            "represent: {work}/notes/tasks/b.md: `priority`: \"High\" is not a priority; a "
            "priority is one of none, urgent, high, medium or low; next: write one of none, "
            "urgent, high, medium or low, or remove the key for none; that one file fails the "
            "whole folder: none of its items is listed until the file is fixed or moved out of "
            "the folder, and --allow-partial leaves out every item of the folder, not this file "
            "alone\n"
            "veltrax: next: no source answered, so there is no answer to accept without the "
            "source(s) named above; fix them — each line says what failed — then run the command "
            "again.\n");

  // Filtered by another project, the file is skipped before it is parsed.
  const auto api = sandbox.run({"task", "list", "--project", "md:api"});
  EXPECT_EQ(api.exit_code, 0) << api.err;
  // c.md has no `status` key and is listed as backlog.
  EXPECT_EQ(api.out, "md:c  backlog  C\n\n");
  EXPECT_EQ(api.err, "");
}

// A project's edges both ways; an edge to a project of the same id in
// another source is not one that ends at this source's project.
TEST(E2eLocalMd, ProjectDependenciesAreReadBothWays) {
  Sandbox sandbox;
  sandbox.write_config(std::string(kMarkdownConfig));
  write_note(sandbox, "projects/site.md", "---\ntitle: Site\n---\n");
  write_note(sandbox, "projects/docs.md",
             "---\ntitle: Docs\ndepends_on:\n  - site\n"
             "  - {id: 'other:site', kind: related}\n---\n");
  // Here the target is written `md:site`, while docs.md writes the bare `site`. Both must lead to
  // the same project, or the reverse lookup below would lose one edge.
  write_note(sandbox, "projects/launch.md",
             "---\ntitle: Launch\ndepends_on: [{id: 'md:site', kind: related}]\n---\n");

  const auto depends = sandbox.run({"project", "deps", "md:docs"});
  EXPECT_EQ(depends.exit_code, 0) << depends.err;
  // The bare entry has no kind and counts as `blocks`, printed as "depends on"; the `related` one
  // is printed as "related to".
  EXPECT_EQ(depends.out,
            "project md:docs  depends on  project md:site\n"
            "project md:docs  related to  project other:site\n\n");

  const auto reverse =
      sandbox.run({"--json", "project", "deps", "md:site", "--direction", "depended-on-by"});
  EXPECT_EQ(reverse.exit_code, 0) << reverse.err;
  // Asking from the other end does not turn the edges round: `from` is still the project that
  // depends. The edge to `other:site` is absent, and the null `next` says nothing follows.
  EXPECT_NE(reverse.out.find(R"("items": [
    {
      "from": {
        "id": "md:docs",
        "kind": "project"
      },
      "to": {
        "id": "md:site",
        "kind": "project"
      },
      "kind": "blocks"
    },
    {
      "from": {
        "id": "md:launch",
        "kind": "project"
      },
      "to": {
        "id": "md:site",
        "kind": "project"
      },
      "kind": "related"
    }
  ],
  "next": null,)"),
            std::string::npos)
      << reverse.out;
  EXPECT_EQ(reverse.err, "");
}

// The comment verbs write the task file: a comment added, edited and
// deleted, each answered as the file now holds it.
TEST(E2eLocalMd, CommentVerbsWriteTheTaskFile) {
  Sandbox sandbox;
  sandbox.write_config(std::string(kMarkdownConfig));
  write_note(sandbox, "tasks/t.md", "---\ntitle: T\nstatus: todo\n---\nText\n");
  // Opens the file anew on each call, so every check sees what the last command left on disk.
  const auto read_task = [&] {
    std::ifstream in(sandbox.work() / "notes/tasks/t.md", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  const auto added =
      sandbox.run_with_input({"task", "comment", "add", "md:t", "--author", "bob"}, "Looks good.");
  EXPECT_EQ(added.exit_code, 0) << added.err;
  std::smatch id;
  // The captured id is needed by the edit and delete below, so a missing match ends the test. `id`
  // points into `added.out`, which therefore has to outlive it.
  ASSERT_TRUE(std::regex_search(added.out, id, std::regex(R"(comment:  (\d{8}T\d{6}Z-\d+)\n)")))
      << added.out;
  const std::string comment = id[1];
  // The whole file has to match, so the old text must be intact and nothing may follow the closing
  // marker. The id goes into the pattern unescaped because it holds only digits, T, Z and a
  // hyphen.
  EXPECT_TRUE(std::regex_match(
      read_task(), std::regex("---\ntitle: T\nstatus: todo\n---\nText\n\n## Comments\n\n"
                              "<!-- veltrax:comment id=\"" +
                              comment +
                              "\" author=\"bob\" created_at=\"[^\"]+\" "
                              "updated_at=\"[^\"]+\" -->\n### bob — [^\n]+\n\n"
                              "Looks good.\n\n<!-- /veltrax:comment -->\n")))
      << read_task();

  // Written beside the notes folder, not in it, so it is not taken for one of the source's files.
  std::ofstream(sandbox.work() / "body.md") << "Edited.\n";
  const auto edited =
      sandbox.run({"--json", "task", "comment", "edit", "md:t", comment, "--body-file", "body.md"});
  EXPECT_EQ(edited.exit_code, 0) << edited.err;
  EXPECT_NE(edited.out.find(R"("Edited.\n")"), std::string::npos) << edited.out;
  // The new text brings its own newline, which is kept: three line ends stand before the closing
  // marker, where the comment added without one had two.
  EXPECT_NE(read_task().find("\n\nEdited.\n\n\n<!-- /veltrax:comment -->\n"), std::string::npos)
      << read_task();

  const auto deleted = sandbox.run({"task", "comment", "delete", "md:t", comment});
  EXPECT_EQ(deleted.exit_code, 0) << deleted.err;
  EXPECT_EQ(deleted.out, "deleted comment " + comment + "\n\n");
  // Deleting the last comment also takes the `## Comments` heading and the blank line before it,
  // so the file is back to its first bytes.
  EXPECT_EQ(read_task(), "---\ntitle: T\nstatus: todo\n---\nText\n");
}

}  // namespace
}  // namespace veltrax::e2e
