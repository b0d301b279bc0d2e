// Regenerating an item in place over a scripted source: when a write is
// `changed`, which stored answers are trusted, `--unset`, the recorded
// template's trust, and the write side.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/scripted_source.hpp"
#include "tests/support/scripted_terminal.hpp"
#include "veltrax-core/engine/engine.hpp"
#include "veltrax-core/template/commands.hpp"
#include "veltrax-core/template/digest.hpp"
#include "veltrax-core/template/regenerate.hpp"
#include "veltrax-core/tests/template/template_fixture.hpp"

namespace veltrax::core {
namespace {

using template_testing::template_text;
using template_testing::TemplateFolder;

// A scripted source that keeps stored answers when told to.
class AnswerKeepingSource : public test::ScriptedSource {
 public:
  // Set apart from `stored`, so a test can have a source that is able to keep answers yet holds
  // none.
  bool keeps = false;
  std::optional<nlohmann::json> stored;

  bool regeneration_property() override { return keeps; }
  // The id is ignored: whichever task is asked for, the answer is `stored`.
  api::SourceResult<std::optional<api::TemplateAnswers>> task_answers(
      const api::NativeId&) override {
    return stored;
  }
};

// Reads the source's operation log instead of the result, so a test can hold the reported
// `changed` against what really reached the source.
bool wrote(const test::ScriptedSource& source) {
  const auto ops = source.operations();
  return std::any_of(ops.begin(), ops.end(),
                     [](const std::string& op) { return op.starts_with("regenerate_"); });
}

// One template, one source and the task `T-1`. The template requires `title` and leaves `note`
// optional, and its body uses `title` alone, so title "Ship" renders as "# Ship\n". `folder` has
// to stay declared ahead of `template_path`, whose initializer writes into it.
struct RegenerationWorld {
  TemplateFolder folder;
  std::shared_ptr<AnswerKeepingSource> source = std::make_shared<AnswerKeepingSource>();
  std::string template_path =
      folder.write("t.md", template_text("  title:\n    description: The title\n"
                                         "  note:\n    description: A note\n    required: false\n",
                                         "# {{ title }}\n"));

  // Each call builds a new engine over the same shared source. State therefore lives in the
  // source, and a test can change its flags between two renders.
  Engine engine() const {
    std::vector<ConfiguredSource> sources = {config::BuiltSource{"work", source}};
    return Engine(std::move(sources), {}, WriteBoundary{}, config::RouteTable{}, {});
  }

  // The provenance a render of the template with these answers records.
  TemplateProvenance provenance_for(const std::string& body, const nlohmann::json& answers) const {
    // The digest is taken from the file as it is at this moment. A test that rewrites the template
    // afterwards leaves the item with a record of the earlier text.
    auto chain = load_selected_template(TemplateFileSelection{template_path, {}});
    std::map<std::string, nlohmann::json> resolved;
    for (const auto& [name, value] : answers.items()) resolved.emplace(name, value);
    return *provenance_of_rendering(template_reference(template_path), body, chain->digest,
                                    resolved);
  }

  // The task `T-1` as a render of title "Ship" left it, content `content`.
  void hold_rendered(const std::string& content) const {
    // The unanswered optional `note` is recorded as null, because a later render given just a
    // title resolves to the same two answers and must compare equal to this record.
    const nlohmann::json answers = {{"note", nullptr}, {"title", "Ship"}};
    api::Task task;
    task.id = "T-1";
    task.title = "T";
    task.content = content;
    // The record always describes the body "# Ship\n", whatever `content` is. Passing other
    // content therefore models an item edited by hand after it was rendered.
    task.metadata["veltrax.template"] = provenance_json(provenance_for("# Ship\n", answers));
    source->hold_task(task);
  }

  std::expected<Regenerated, TemplateOutcome> render(RenderRequest request,
                                                     TemplateSelection selection = {}) const {
    // Kind and id are overwritten, so callers fill in just the answers and flags, and `{}` is a
    // complete request.
    request.kind = api::RenderedItemKind::task;
    request.id = GlobalId{"work", "T-1"};
    testing::ScriptedTerminal terminal;
    return regenerate_item(engine(), request, selection, false, terminal);
  }
};

// Gives the full message of a refusal but just the kind of a failure, and a fixed word on success,
// so it can be streamed into an assertion without checking the result first.
std::string refusal_of(const std::expected<Regenerated, TemplateOutcome>& result) {
  if (result) return "(success)";
  if (const auto* refused = std::get_if<TemplateRefusal>(&result.error())) return refused->message;
  return "failure: " + std::get<Failure>(result.error()).kind;
}

// The counterpart for tests that care which failure occurred: a refusal has no kind here and
// collapses to a fixed word.
std::string kind_of(const std::expected<Regenerated, TemplateOutcome>& result) {
  if (result) return "(success)";
  if (std::holds_alternative<TemplateRefusal>(result.error())) return "(refusal)";
  return std::get<Failure>(result.error()).kind;
}

TEST(RegenerationTest, ChangedFollowsContentProvenanceAndStoredAnswers) {
  const nlohmann::json stored = {{"note", nullptr}, {"title", "Ship"}};
  struct Case {
    const char* name;
    const char* content;
    bool keeps;
    std::optional<nlohmann::json> stored;
    bool changed;
  };
  // The last case is the least obvious one. Its content already equals the rendering, but the
  // source keeps answers and holds none, so a write is still needed to store them. In the third
  // case the stored answers match as well, and nothing is left to write.
  const std::vector<Case> cases = {
      {"unchanged, the source keeps none", "# Ship\n", false, std::nullopt, false},
      {"edited by hand", "# Shipped by hand\n", false, std::nullopt, true},
      {"answers stored and the same", "# Ship\n", true, stored, false},
      {"a keeping source holding none", "# Ship\n", true, std::nullopt, true},
  };
  for (const Case& c : cases) {
    // A new world for each case starts with an empty operation log, so a write in one case cannot
    // count for the next.
    RegenerationWorld world;
    world.hold_rendered(c.content);
    world.source->keeps = c.keeps;
    world.source->stored = c.stored;
    RenderRequest request;
    request.vars = {{"title", "Ship"}};
    auto result = world.render(request);
    ASSERT_TRUE(result) << c.name << ": " << refusal_of(result);
    EXPECT_EQ(result->changed, c.changed) << c.name;
    EXPECT_EQ(result->body, "# Ship\n") << c.name;
    // The flag and the log must agree: a reported change without a write, or a write without a
    // reported change, fails here.
    EXPECT_EQ(wrote(*world.source), c.changed) << c.name;
  }
}

TEST(RegenerationTest, HandEditIsReplacedWithTheRendering) {
  RegenerationWorld world;
  world.hold_rendered("# edited\n");
  RenderRequest request;
  request.vars = {{"title", "Ship"}};
  ASSERT_TRUE(world.render(request));
  // The edit is neither merged nor a reason to refuse: regeneration replaces the whole content.
  EXPECT_EQ(world.source->held_task("T-1")->content, "# Ship\n");
}

TEST(RegenerationTest, ReadOnlySourceRefusesAWriteButRendersADryRun) {
  RegenerationWorld world;
  world.hold_rendered("# old\n");
  world.source->set_writes(api::WriteSupport::unsupported);
  RenderRequest request;
  request.vars = {{"title", "Ship"}};
  EXPECT_EQ(kind_of(world.render(request)), "not-writable");

  // World and request stay the same apart from this flag, so it alone turns the failure into a
  // success. The dry run still reports `changed`, meaning what a write would do.
  request.dry_run = true;
  auto dry = world.render(request);
  ASSERT_TRUE(dry) << refusal_of(dry);
  EXPECT_TRUE(dry->changed);
  EXPECT_FALSE(wrote(*world.source));

  // Nothing to change never reaches the write side.
  RegenerationWorld same;
  same.hold_rendered("# Ship\n");
  same.source->set_writes(api::WriteSupport::unsupported);
  request.dry_run = false;
  EXPECT_TRUE(same.render(request));
}

TEST(RegenerationTest, StoredAnswersAreUsedOnlyWhileTheyHashToTheProvenance) {
  RegenerationWorld trusted;
  trusted.hold_rendered("# Ship\n");
  trusted.source->keeps = true;
  trusted.source->stored = nlohmann::json{{"note", nullptr}, {"title", "Ship"}};
  // The request carries no answers, so the required title can come from nowhere but the stored
  // ones.
  auto used = trusted.render({});
  ASSERT_TRUE(used) << refusal_of(used);
  EXPECT_FALSE(used->changed);

  RegenerationWorld edited;
  edited.hold_rendered("# Ship\n");
  edited.source->keeps = true;
  // The title differs from the one the provenance was computed over, so the hash no longer
  // matches. The stored answers are then dropped as a whole, and the refusal explains why they did
  // not count.
  edited.source->stored = nlohmann::json{{"note", nullptr}, {"title", "Edited"}};
  EXPECT_EQ(refusal_of(edited.render({})),
            "supply every required answer to regenerate work:T-1: title unanswered, and the "
            "stored answers were not used because the answers stored beside it do not hash to the "
            "answers_digest its provenance records, so they changed after it was rendered and are "
            "not trusted\nnext: answer it with --var NAME=VALUE or an answers file (--answers "
            "FILE), or run interactively to be asked.");

  // Stored answers that fail the hash do not block the item: a title given on the request is
  // enough to render it.
  RenderRequest given;
  given.vars = {{"title", "Given"}};
  auto rendered = edited.render(given);
  ASSERT_TRUE(rendered) << refusal_of(rendered);
  EXPECT_EQ(rendered->body, "# Given\n");
}

TEST(RegenerationTest, StoredAnswerOfAVariableNoLongerDeclaredDropsAway) {
  RegenerationWorld world;
  // `gone` is part of both the recorded hash and the stored answers, so the two agree and the
  // answers are used. The template declares no such variable, so it has to be dropped and not
  // refused.
  const nlohmann::json stored = {{"gone", "x"}, {"note", nullptr}, {"title", "Ship"}};
  api::Task task;
  task.id = "T-1";
  task.content = "# Ship\n";
  task.metadata["veltrax.template"] = provenance_json(world.provenance_for("# Ship\n", stored));
  world.source->hold_task(task);
  world.source->keeps = true;
  world.source->stored = stored;
  auto result = world.render({});
  ASSERT_TRUE(result) << refusal_of(result);
  EXPECT_EQ(result->body, "# Ship\n");
  // The answers now stored no longer hold it.
  EXPECT_TRUE(result->changed);
}

TEST(RegenerationTest, UnsetWinsOverVarAndMustNameADeclaredVariable) {
  RegenerationWorld world;
  world.hold_rendered("# Ship\n");
  RenderRequest request;
  request.vars = {{"title", "Ship"}};
  // Both flags name `title`. If `--var` won, this would render; instead the title counts as
  // unanswered.
  request.unset = {"title"};
  EXPECT_TRUE(refusal_of(world.render(request))
                  .starts_with("supply every required answer to regenerate work:T-1: title "
                               "unanswered, and the stored answers were not used because"));

  // An undeclared name is refused even though the title is now answered again, so a typing mistake
  // is not silently ignored. The message lists the variables in the order the template declares
  // them.
  request.unset = {"nope"};
  EXPECT_EQ(refusal_of(world.render(request)),
            "--unset nope: the template declares no variable of that name, so there is no answer "
            "to drop\nnext: unset one of title, note, or leave the flag out.");
}

TEST(RegenerationTest, RecordedTemplateIsReadOnlyWhenPlainlyATemplate) {
  RegenerationWorld world;
  const std::string secret_path = world.folder.write("token.txt", "s3cr3t-token\n");
  api::Task task;
  task.id = "T-1";
  task.content = "old";
  // The digest belongs to the real template while the path is pointed at another file, so the
  // recorded digest does not vouch for what that path holds.
  TemplateProvenance provenance = world.provenance_for("# Ship\n", {{"title", "Ship"}});
  provenance.template_ = secret_path;
  task.metadata["veltrax.template"] = provenance_json(provenance);
  world.source->hold_task(task);

  auto refused = world.render({});
  ASSERT_FALSE(refused);
  const Failure& failure = std::get<Failure>(refused.error());
  EXPECT_EQ(failure.kind, "template-not-trusted");
  // The failure text must not quote the file, or an item's metadata could be used to print the
  // content of whatever path it names.
  EXPECT_EQ(failure.message.find("s3cr3t"), std::string::npos);
  EXPECT_FALSE(wrote(*world.source));

  // Named with --template, the same file renders.
  auto named = world.render({}, TemplateFileSelection{secret_path, {}});
  ASSERT_TRUE(named) << refusal_of(named);
  EXPECT_EQ(named->body, "s3cr3t-token\n");
}

TEST(RegenerationTest, BodyOnlyTemplateIsTrustedWhileItsDigestIsTheRecordedOne) {
  RegenerationWorld world;
  // This file declares no variables, so nothing but a matching digest marks it as the template the
  // item was rendered from.
  const std::string path = world.folder.write("plain.md", "Hello\n");
  api::Task task;
  task.id = "T-1";
  task.content = "Hello\n";
  // Spells out the hashed bytes: the name, a NUL, the source, a NUL. The NULs are added as
  // characters because appending the literal "\0" would add nothing, as a C string ends at its
  // first NUL.
  const std::string digest = sha256_digest(std::string("plain.md") + '\0' + "Hello\n" + '\0');
  auto provenance = provenance_of_rendering(template_reference(path), "Hello\n", digest, {});
  task.metadata["veltrax.template"] = provenance_json(*provenance);
  world.source->hold_task(task);
  auto same = world.render({});
  ASSERT_TRUE(same) << refusal_of(same);
  EXPECT_FALSE(same->changed);

  // The digest computed from the new text differs from the recorded one, so the same path is now
  // refused.
  world.folder.write("plain.md", "Hello again\n");
  EXPECT_EQ(kind_of(world.render({})), "template-not-trusted");
}

// A recorded template grown past the most a template file may hold is
// refused for its size, read no further, and nothing is written.
TEST(RegenerationTest, RecordedTemplateGrownPastTheLimitIsRefusedForItsSize) {
  RegenerationWorld world;
  world.hold_rendered("# Ship\n");
  // One byte over the limit. The recorded digest no longer fits this file either, yet the size is
  // what gets reported, as `template-malformed` and not `template-not-trusted`.
  world.folder.write("t.md", std::string(kMaxTemplateFileBytes + 1, 'a'));
  auto refused = world.render({});
  ASSERT_FALSE(refused);
  const Failure& failure = std::get<Failure>(refused.error());
  EXPECT_EQ(failure.kind, "template-malformed");
  EXPECT_TRUE(failure.message.starts_with(
      "template " + world.template_path +
      ": it holds more than 4194304 bytes, the most a template file may hold\n"))
      << failure.message;
  EXPECT_FALSE(wrote(*world.source));
}

TEST(RegenerationTest, WhatTheItemRecordsDecidesTheFailure) {
  struct Case {
    const char* name;
    std::optional<nlohmann::json> entry;
    const char* kind;
  };
  // The cases fail at successive stages: no metadata key at all, an entry that is neither object
  // nor array, and a well-formed record whose path leads to no file. The third needs valid
  // digests, since otherwise it would stop at the second stage.
  const std::vector<Case> cases = {
      {"no provenance", std::nullopt, "no-template"},
      {"unreadable provenance", nlohmann::json(7), "malformed-provenance"},
      {"a file since deleted",
       nlohmann::json{{"template", "/nonexistent/t.md"},
                      {"digest", "sha256:" + std::string(64, 'a')},
                      {"body_digest", "sha256:" + std::string(64, 'a')},
                      {"answers_digest", "sha256:" + std::string(64, 'a')}},
       "template-not-a-file"},
  };
  for (const Case& c : cases) {
    RegenerationWorld world;
    api::Task task;
    task.id = "T-1";
    if (c.entry) task.metadata["veltrax.template"] = *c.entry;
    world.source->hold_task(task);
    EXPECT_EQ(kind_of(world.render({})), c.kind) << c.name;
  }
}

TEST(RegenerationTest, AnswersCommandNeedsStoredAnswers) {
  RegenerationWorld world;
  world.hold_rendered("# Ship\n");
  const Engine engine = world.engine();
  auto none = stored_answers_for_command(engine, api::RenderedItemKind::task, {"work", "T-1"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(),
            "task work:T-1 has no stored template answers: source work holds no stored answers "
            "for it — only a source that keeps an authoring file, such as local-md, stores "
            "them\nnext: regenerate it with every required answer (`veltrax task render "
            "work:T-1 --var NAME=VALUE`), or read its provenance with `veltrax task show "
            "work:T-1`.");
  // The source holds no `T-9`, so the error is about the item itself. Were the lookup skipped, an
  // unknown id would get the advice on missing answers above.
  auto missing = stored_answers_for_command(engine, api::RenderedItemKind::task, {"work", "T-9"});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().get_if<engine_error::NoSuchTask>(), nullptr);
}

TEST(RegenerationTest, AnswersYamlReadsBackAsTheSameAnswers) {
  // One value of each shape that could change type on the way. The string "yes" is the delicate
  // one: written without quotes, a YAML 1.1 reader takes it for a boolean.
  const nlohmann::json answers = {
      {"count", 3}, {"flag", true}, {"items", {"a", "b"}}, {"note", nullptr}, {"text", "yes"}};
  auto yaml = answers_as_yaml(answers);
  ASSERT_TRUE(yaml) << yaml.error();
  auto read = parse_answers_document(*yaml);
  ASSERT_TRUE(read);
  std::map<std::string, nlohmann::json> back;
  for (const auto& [name, answer] : *read)
    back.emplace(name, std::get<nlohmann::json>(answer.value));
  std::map<std::string, nlohmann::json> expected;
  for (const auto& [name, value] : answers.items()) expected.emplace(name, value);
  // Compared by digest because that is the test stored answers must pass before a regeneration
  // uses them: a number or boolean that came back as a string would hash differently.
  EXPECT_EQ(answers_digest(back), answers_digest(expected));
}

}  // namespace
}  // namespace veltrax::core
