// The write boundary's operations over scripted sources with declared
// visibilities, with and without `write_policy` commands.
#include "veltrax-core/engine/boundary.hpp"

#include <gtest/gtest.h>

#include "veltrax-core/engine/copy/read.hpp"
#include "veltrax-core/engine/tests/boundary_fixtures.hpp"

namespace veltrax::core {
namespace {

using boundary_test::filed;
using boundary_test::item;
using boundary_test::World;
using Cls = api::Classification;
using V = config::SourceVisibility;
namespace ee = engine_error;

constexpr auto kPrivate = Cls::private_;

// Its three surface lists each hold one recognisable string, so a test can see which list ended up
// under which key of the check's input. Without a target the write is for a new item with no
// repositories and no project.
GuardedWrite write_of(std::string description, bool is_private = false,
                      std::optional<api::NativeId> target = std::nullopt) {
  return {std::move(description),
          {{"body"}, {"a/b"}, {"title"}},
          is_private,
          write_target(target, {}, std::nullopt)};
}

// The refusal's text, or "passed".
template <class T>
std::string outcome(const std::expected<T, EngineError>& result) {
  // The value of a success is dropped, so tests that care about it must look at the result
  // themselves.
  return result ? "passed" : result.error().text();
}

// ---- Inactive boundary ---------------------------------------------------------

TEST(InactiveBoundary, AsksNothingYetKeepsPrivateItemsOutOfUndeclaredSources) {
  // Nothing is declared and no command is set, which leaves the boundary inactive. The private
  // items are there to show that they are not looked at.
  World world;
  world.work->hold_task(item<api::Task>("T-1", kPrivate));
  world.ops->hold_task(item<api::Task>("O-1", kPrivate));
  const Engine engine = world.engine();
  ASSERT_FALSE(engine.boundary.active);

  EXPECT_EQ(outcome(guard_public_write(engine, "work", api::RenderedItemKind::task, "T-1",
                                       "work:T-1", {})),
            "passed");
  // `ops:O-1` is held as private, yet the reference passes: with the boundary inactive, references
  // are not resolved at all, which the empty call lists below confirm.
  EXPECT_EQ(outcome(check_reference_targets(engine, "work", "work:T-2", {{"ops:O-1"}})), "passed");
  EXPECT_TRUE(world.work->calls().empty());
  EXPECT_TRUE(world.ops->calls().empty());

  // This rule holds even while the boundary is inactive. It needs only the write's own private
  // flag and the declaration of the destination, so it reads nothing from a source.
  EXPECT_EQ(outcome(guard_item_write(engine, "work", write_of("work:T-9", true), {})),
            "work:T-9 is private, and source work is not declared private (it is declared "
            "unknown); a private item is written only to a source declared private whose backend "
            "agrees\nnext: write it to a source declared `visibility: private`, give work a "
            "`{classification: private, to: <source>}` route to one, or declare work private if "
            "its backend is.");
}

// ---- The check command ------------------------------------------------------------

TEST(DestinationBoundary, PutsPublicWritesToTheCheckCommand) {
  World world;
  world.declare("ops", V::Public);
  world.use_commands();
  // `answer` and `code` are handed to the scripted check command together, and the three verdicts
  // come with three different codes. A refusal names the surface it was found in; an unavailable
  // check passes on its reason in brackets.
  struct Case {
    std::string answer;
    int code;
    std::string outcome;
  };
  const Case cases[] = {
      {R"({"verdict":"pass"})", 0, "passed"},
      {R"({"verdict":"refuse","surface":"metadata"})", 1,
       "work:T-1 was not written to source work, which is not verified private: it carries a term "
       "of a private repository in its metadata\nnext: take what names a private repository out "
       "of it, or write it to a source declared private."},
      {R"({"verdict":"unavailable","reason":"registry"})", 2,
       "the public boundary check is unavailable, so work:T-1 was not written to source work: the "
       "check could not decide (registry)\nnext: configure `write_policy.check_command`, or repair "
       "what it reports, then write again."},
  };
  // The engine is asked for again after each change of the script, and each of the three writes is
  // put to the command once, whatever the verdict was.
  for (const auto& c : cases) {
    world.answer_check(c.answer, c.code);
    EXPECT_EQ(outcome(check_destination_boundary(world.engine(), "work", write_of("work:T-1"))),
              c.outcome);
  }
  // A destination declared unknown is checked as public; the surfaces go as
  // they are, and no scope was given.
  ASSERT_EQ(world.checks().size(), 3u);
  EXPECT_EQ(world.checks()[0],
            R"({"destination":"public","metadata":["title"],"paths":["a/b"],"text":["body"]})");
}

// An empty scope still has to be sent, as `"scope":[]`. Left out, it would look like the case
// above, where no scope was given.
TEST(DestinationBoundary, SendsTheTermScopeTheCommandGave) {
  World world;
  world.use_commands();
  world.scope = std::vector<std::string>{};
  ASSERT_TRUE(check_destination_boundary(world.engine(), "work", write_of("w")).has_value());
  world.scope = std::vector<std::string>{"github.com/acme/secret"};
  ASSERT_TRUE(check_destination_boundary(world.engine(), "work", write_of("w")).has_value());
  ASSERT_EQ(world.checks().size(), 2u);
  EXPECT_NE(world.checks()[0].find(R"("scope":[])"), std::string::npos);
  EXPECT_NE(world.checks()[1].find(R"("scope":["github.com/acme/secret"])"), std::string::npos);
}

TEST(DestinationBoundary, WithoutACheckCommandEveryPublicWriteIsUnavailable) {
  World world;
  // Declaring one source private is enough to activate the boundary for writes to the others, so
  // `work` needs a check although nobody declared it.
  world.declare("vault", V::Private);  // the boundary is active, no command is configured
  const Engine engine = world.engine();
  ASSERT_TRUE(engine.boundary.active);
  // A missing command closes the boundary instead of opening it: the write is refused as
  // unavailable, not let through unchecked.
  EXPECT_EQ(outcome(check_write_destination(engine, "work", write_of("work:T-1"))),
            "the public boundary check is unavailable, so work:T-1 was not written to source "
            "work: no write_policy.check_command is configured\nnext: configure "
            "`write_policy.check_command`, or repair what it reports, then write again.");
  // A command that cannot be started is unavailable with its own text.
  world.policy = config::WritePolicyConfig{std::nullopt, config::PolicyCommand{"veltrax-nope"}};
  // The error text comes from the attempt to start the command, so it includes the operating
  // system's message for a file that does not exist. The advice after it is the same as for a
  // missing command.
  EXPECT_EQ(outcome(check_write_destination(world.engine(), "work", write_of("work:T-1"))),
            "the public boundary check is unavailable, so work:T-1 was not written to source "
            "work: the command veltrax-nope could not be started: No such file or directory (os "
            "error 2)\nnext: configure `write_policy.check_command`, or repair what it reports, "
            "then write again.");
}

// ---- Private destinations ----------------------------------------------------------

TEST(PrivateDestination, RunsNoCheckAndLetsItsBackendDecide) {
  // A declaration of private is not taken at its word: the backend has to read private too.
  // Public, unknown and a failed read all refuse the write, each with its own text, and the check
  // command is not involved.
  World world;
  world.declare("vault", V::Private);
  world.use_commands();
  struct Case {
    // This is a result, not a plain visibility, so that the last case can script a read that
    // fails.
    api::SourceResult<api::StoreVisibility> backend;
    std::string outcome;
  };
  const Case cases[] = {
      {api::StoreVisibility::private_, "passed"},
      {api::StoreVisibility::public_,
       "source vault is declared private, but its backend reads public for vault:V-1, so nothing "
       "was written\nnext: make that backend private — for a GitHub board, both the project and "
       "the repository its issues are created in — or correct the source's `visibility`."},
      {api::StoreVisibility::unknown,
       "source vault is declared private, but its backend reads unknown for vault:V-1, so "
       "nothing was written\nnext: make that backend private — for a GitHub board, both the "
       "project and the repository its issues are created in — or correct the source's "
       "`visibility`."},
      {std::unexpected(api::SourceError::auth("no scope")),
       "the visibility of source vault could not be read for vault:V-1, and a visibility is never "
       "guessed, so nothing was written: " +
           api::SourceError::auth("no scope").display() +
           "\nnext: give the source's own credential what reading its visibility needs, then "
           "write again."},
  };
  for (const auto& c : cases) {
    // The write is marked private and has a native id, so the store is asked about that existing
    // item and not about a new one.
    world.vault->set_store_visibility(c.backend);
    EXPECT_EQ(outcome(check_write_destination(world.engine(), "vault",
                                              write_of("vault:V-1", true, "V-1"))),
              c.outcome);
  }
  EXPECT_TRUE(world.checks().empty());
  // Four cases give four questions, the failed read included. The source is asked with its own id
  // `V-1`, while the messages use the qualified `vault:V-1`.
  EXPECT_EQ(world.vault->privacy_targets(),
            (std::vector<api::StoreTarget>(4, api::NativeId("V-1"))));

  // A new item asks with its repositories and its project; a destination
  // not declared private is not asked at all.
  world.vault->set_store_visibility(api::StoreVisibility::private_);
  // With no native id, `write_target` builds a target for a new item from the repositories and the
  // project, because where the item will be created decides who can see it.
  const api::StoreTarget fresh = write_target(
      std::nullopt, {api::parse_repository_origin("github.com/acme/x").value()}, "P-1");
  // The same target is sent to both sources. `vault` is asked and agrees; `work` is not declared
  // private, so there is nothing to verify and it passes without a question.
  ASSERT_TRUE(verify_declared_private(world.engine(), "vault", fresh, "new").has_value());
  ASSERT_TRUE(verify_declared_private(world.engine(), "work", fresh, "new").has_value());
  EXPECT_EQ(world.vault->privacy_targets().back(),
            api::StoreTarget(api::NewItemTarget{
                {api::parse_repository_origin("github.com/acme/x").value()}, "P-1"}));
  EXPECT_TRUE(world.work->privacy_targets().empty());
}

// ---- Repositories -------------------------------------------------------------------

TEST(ItemWrite, ARepositoryNotReadAsPublicMakesTheItemPrivate) {
  // One repository that is not known to be public is enough: `open` with `secret` is private. A
  // command that fails counts the same way, so a broken lookup can make an item private but never
  // public.
  World world;
  world.use_commands();
  struct Case {
    std::vector<std::string> repositories;
    bool is_private;
  };
  const Case cases[] = {
      {{}, false},
      {{"github.com/acme/open"}, false},
      {{"github.com/acme/open", "github.com/acme/secret"}, true},
      {{"github.com/acme/broken"}, true},  // the command fails
  };
  for (const auto& c : cases) {
    std::vector<api::Repository> repositories;
    for (const auto& r : c.repositories) repositories.push_back(boundary_test::repo(r));
    EXPECT_EQ(classify_repositories(world.engine(), false, repositories), c.is_private)
        << c.repositories.size();
    // The write itself is not marked private; the guard gets there from the repositories. A
    // private result then fails at `work`, which is not declared private, so whether the guard
    // passes is the reverse of the classification.
    const auto guarded = guard_item_write(world.engine(), "work", write_of("w"), repositories);
    EXPECT_EQ(guarded.has_value(), !c.is_private);
    if (!guarded) {
      EXPECT_NE(guarded.error().get_if<ee::NotPrivateDestination>(), nullptr);
    }
  }
  // Asked in order, and not past the first that is not public (each case
  // asks twice: once classifying, once guarding).
  const std::string open = R"({"repository":"github.com/acme/open"})";
  const std::string secret = R"({"repository":"github.com/acme/secret"})";
  const std::string broken = R"({"repository":"github.com/acme/broken"})";
  // Traced by case: no repositories ask nothing; `open` is asked twice; `open, secret` twice over
  // makes four; `broken` twice. That makes eight, and the repeats show that an answer is not kept
  // from one call to the next.
  EXPECT_EQ(world.visibility_asks(),
            (std::vector<std::string>{open, open, open, secret, open, secret, broken, broken}));
  // Only public items reach the check command.
  EXPECT_EQ(world.checks().size(), 2u);

  // Without a visibility command every repository reads unknown.
  world.use_commands(false, true);
  // The check command stays configured here, so the private result comes from the missing
  // visibility command alone.
  EXPECT_TRUE(
      classify_repositories(world.engine(), false, {boundary_test::repo("github.com/acme/open")}));
}

// An item made private by a repository says why, and a visibility command
// that could not run is said to be that, not a repository's visibility.
TEST(ItemWrite, ARepositoryMadePrivateSaysWhy) {
  // `why` is an optional out parameter: the test above calls the same function without it. It is
  // filled when a repository is what made the item private.
  World world;
  world.use_commands();
  std::string why;
  EXPECT_TRUE(classify_repositories(world.engine(), false,
                                    {boundary_test::repo("github.com/acme/secret")}, &why));
  EXPECT_EQ(why, "its repository github.com/acme/secret is not known to be public");

  // Only the visibility command is replaced, by a path that cannot be started. The repository
  // asked about next is the one that otherwise reads public, so the failure alone makes the item
  // private.
  world.policy->visibility_command = config::PolicyCommand{"/nonexistent/visibility"};
  // Cleared so that the text left by the first call cannot be mistaken for what the second one
  // writes.
  why.clear();
  const std::vector<api::Repository> open = {boundary_test::repo("github.com/acme/open")};
  EXPECT_TRUE(classify_repositories(world.engine(), false, open, &why));
  const std::string unread =
      "the visibility of its repository github.com/acme/open could not be read: the command "
      "/nonexistent/visibility could not be started: No such file or directory (os error 2)";
  EXPECT_EQ(why, unread);
  const auto guarded = guard_item_write(world.engine(), "work", write_of("task ops:T-1"), open);
  // The test has to stop here on a pass, because `error()` may not be called on a result that
  // holds a value.
  ASSERT_FALSE(guarded.has_value());
  const auto* refused = guarded.error().get_if<ee::NotPrivateDestination>();
  ASSERT_NE(refused, nullptr);
  // The reason is put in brackets behind the write's description, so the refusal reads "task
  // ops:T-1 (the visibility of ...)" and the user sees which lookup to repair.
  EXPECT_EQ(refused->item, "task ops:T-1 (" + unread + ")");
}

// ---- References ---------------------------------------------------------------------

class References : public ::testing::Test {
 protected:
  // Declaring `vault` private activates the boundary for every test of this fixture. `vault` is
  // given no items, so a refusal that names it rests on the declaration. `orphaned` is filed under
  // a project that `ops` does not hold, `member` under one that it does.
  References() {
    world_.declare("vault", V::Private);
    world_.answer_check(R"({"verdict":"pass"})", 0);
    world_.ops->hold_task(item<api::Task>("public"));
    world_.ops->hold_task(item<api::Task>("private", kPrivate));
    world_.ops->hold_task(filed(item<api::Task>("orphaned"), "gone"));
    world_.ops->hold_task(filed(item<api::Task>("member"), "P"));
    world_.ops->hold_project(item<api::Project>("P"));
    world_.ops->hold_task(filed(item<api::Task>("secret-member"), "P"));
  }

  // The item that holds the references is `work:T-1` throughout. Tests change the destination when
  // they want to see the private side.
  std::string check(std::vector<Reference> references, std::string destination = "work") {
    return outcome(check_reference_targets(world_.engine(), destination, "work:T-1", references));
  }

  World world_;
};

TEST_F(References, RefuseWhatMayNameAPrivateItem) {
  // The ending shared by the refusals where a classification could not be established. References
  // known to be private, by their source or by their own classification, have different texts and
  // different advice.
  const std::string tail =
      ", and source work is not declared private; an id that might name a "
      "private item is never written where it would name it, so nothing was "
      "written\nnext: configure that item's source and make it readable, "
      "copy it along, take the reference off, or write to a source declared "
      "private.";
  struct Case {
    std::vector<Reference> references;
    std::string outcome;
  };
  // In the passing row `T-2` and `work:T-3` are held nowhere: a reference into the destination's
  // own source needs no lookup. Each other source must be configured, and the item it names must
  // be found and read as public, project included.
  const Case cases[] = {
      {{{"T-2"}, {"work:T-3"}, {"ops:public"}, {"ops:member"}, {"ops:P", api::ItemKind::project}},
       "passed"},
      {{{"ops:public"}, {"vault:V-1"}},
       "work:T-1 names an item of source vault, which is declared private, and source work is "
       "not; a reference to a private source is never written where it would name it, so nothing "
       "was written\nnext: copy what it names along with it, write it to a source declared "
       "private, or take the dependency or the delivery that names it off first."},
      {{{"ops:private"}},
       "work:T-1 names ops:private, which is private, and source work is not declared private; a "
       "reference to a private item is never written where it would name it, so nothing was "
       "written\nnext: write it to a source declared private, or take the dependency or the "
       "delivery that names it off first."},
      {{{"ops:missing"}},
       "work:T-1 names ops:missing, whose classification could not be established (its source "
       "holds no such item)" +
           tail},
      {{{"nowhere:X"}},
       "work:T-1 names nowhere:X, whose classification could not be established (no source of "
       "that name is configured to read it from)" +
           tail},
      {{{"ops:orphaned"}},
       "work:T-1 names ops:orphaned, whose classification could not be established (it is filed "
       "under project ops:gone, and its source does not hold it)" +
           tail},
      {{{"ops:gone", api::ItemKind::project}},
       "work:T-1 names ops:gone, whose classification could not be established (its source does "
       "not hold it)" +
           tail},
      // An unreadable text is refused before anything is classified.
      {{{"ops:private"}, {"Ops:1"}},
       "work:T-1 names Ops:1, whose classification could not be established (it is not a "
       "qualified id)" +
           tail},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.references), c.outcome) << c.references.size();
}

// The three references here would each be refused at `work`. At `vault` even the malformed `Bad:x`
// passes, because a private destination ends the check before the texts are parsed or a source is
// read.
TEST_F(References, AreReadOnceAndNeverForAPrivateDestination) {
  EXPECT_EQ(check({{"ops:private"}, {"vault:V-1"}, {"Bad:x"}}, "vault"), "passed");
  EXPECT_TRUE(world_.ops->calls().empty());

  // Four references name two different tasks, so two task reads are expected. `member` adds one
  // read of its project `P`; `public` has no project to read.
  EXPECT_EQ(check({{"ops:public"}, {"ops:public"}, {"ops:member"}, {"ops:member"}}), "passed");
  std::size_t task_reads = 0;
  std::size_t project_reads = 0;
  for (const auto& call : world_.ops->calls()) {
    // The comparison adds 0 or 1 to the count. Listings made to classify the project's members are
    // left out of both numbers.
    task_reads += call.operation == "get_task";
    project_reads += call.operation == "get_project";
  }
  EXPECT_EQ(task_reads, 2u);
  EXPECT_EQ(project_reads, 1u);
}

// Neither `member` nor `P` is private by itself. Adding the private task `hidden` to `P` makes the
// project private, and that carries over to the other tasks filed under it.
TEST_F(References, NameAPrivateItemThroughItsProject) {
  world_.ops->hold_task(filed(item<api::Task>("hidden", kPrivate), "P"));
  EXPECT_NE(check({{"ops:member"}}).find("names ops:member, which is private"), std::string::npos);
}

// ---- Filing under a project ---------------------------------------------------------------

TEST(UnderProject, ClassifiesTheProjectWithItsMembers) {
  // A project counts as private when one of its members is, and an item filed under it takes that
  // over. The result is therefore the stricter of the two classifications, except where a private
  // item meets a public project, which is refused.
  World world;
  world.use_commands();
  world.work->hold_project(item<api::Project>("P"));
  world.work->hold_project(item<api::Project>("Q"));
  // The document is classified public itself; its repository, which the command does not read as
  // public, makes it private, and through it the project `Q`.
  world.work->hold_document(
      filed(item<api::Document>("D", Cls::public_, {"github.com/acme/secret"}), "Q"));
  const Engine engine = world.engine();
  struct Case {
    std::optional<std::string> project;
    // `item` is the classification the item has before its project is considered. `tolerate` goes
    // in as the last argument and decides the final row of the table.
    Cls item;
    bool tolerate;
    std::string outcome;
  };
  const std::string gone =
      "project work:gone could not be classified (its source does not hold it), and while the "
      "boundary is active an item filed under it is never read as public, so nothing was "
      "written\nnext: make that project readable at its source, file the item under a project "
      "its source holds, or write to a source declared private.";
  // The two `gone` rows differ in both inputs. A public item cannot be filed under a project
  // nobody can classify, because it might have to be private. An item that is already private can,
  // when that is tolerated, since the project could not make it any stricter.
  const Case cases[] = {
      {std::nullopt, kPrivate, false, "private"},
      {"P", Cls::public_, false, "public"},
      {"Q", Cls::public_, false, "private"},  // its document is private
      {"P", kPrivate, false,
       "work:T-1 is private, and project work:P it would be filed under is public; a public "
       "project never holds a private member, so nothing was written\nnext: classify the project "
       "private first — `veltrax project create --id <id> --classification private` over it — or "
       "file the item under a private project."},
      {"gone", Cls::public_, false, gone},
      {"gone", kPrivate, true, "private"},
  };
  for (const auto& c : cases) {
    auto classified =
        classify_under_project(engine, "work", "work:T-1", c.project, c.item, c.tolerate);
    // Both kinds of result are folded into one string, so a row expects either a classification
    // word or the full error text.
    EXPECT_EQ(classified ? std::string(api::word(*classified)) : classified.error().text(),
              c.outcome)
        << c.project.value_or("none");
  }
}

TEST(UnderProject, ReadsTheProjectAtAPrivateDestinationOrForAPrivateItem) {
  World world;
  world.declare("vault", V::Private);
  world.vault->hold_project(item<api::Project>("P"));
  world.vault->hold_project(item<api::Project>("S", kPrivate));
  // The refusal applies to the id `broken`, so the other projects of `vault` can still be read.
  world.vault->refuse("get_project", api::SourceError::unavailable("down"), "broken");
  struct Case {
    std::string destination;
    std::string project;
    Cls item;
    std::string outcome;
  };
  // A private destination does not end this check early. `S` makes a public item private, and a
  // private item under the public `P` is still refused. A `missing` project leaves a private item
  // private even without `tolerate`, but a failed read is passed on as the source's own error.
  const Case cases[] = {
      {"vault", "S", Cls::public_, "private"},
      {"vault", "missing", kPrivate, "private"},
      {"vault", "P", kPrivate, "work:T-1 is private, and project vault:P it would be filed under"},
      {"vault", "broken", Cls::public_, "source vault could not do it: "},
  };
  for (const auto& c : cases) {
    auto classified =
        classify_under_project(world.engine(), c.destination, "work:T-1", c.project, c.item, false);
    const std::string text =
        classified ? std::string(api::word(*classified)) : classified.error().text();
    // Rows give just the start of the expected text, so the refusals need not be repeated in full.
    EXPECT_EQ(text.substr(0, c.outcome.size()), c.outcome) << c.project;
  }

  // Inactive: a public item reads nothing; a private one reads its project.
  World quiet;
  quiet.work->hold_project(item<api::Project>("P"));
  // This has to come before the private case: that one does read the project, and the call list
  // would no longer be empty.
  auto own = classify_under_project(quiet.engine(), "work", "w", "P", Cls::public_, false);
  EXPECT_EQ(own, Cls::public_);
  EXPECT_TRUE(quiet.work->calls().empty());
  // Refused even with the boundary inactive, because a private member in a public project would
  // not stay private.
  auto member = classify_under_project(quiet.engine(), "work", "w", "P", kPrivate, false);
  ASSERT_FALSE(member.has_value());
  EXPECT_NE(member.error().get_if<ee::PrivateMember>(), nullptr);
}

// ---- Writes to an item the destination holds ------------------------------------------------

TEST(PublicWrite, ClassifiesTheItemBeforeTheDestinationChecks) {
  // The classification is read from what the destination already holds, not from the caller, so an
  // update that looks harmless is still refused when the stored item is private, directly or
  // through its project or repositories.
  World world;
  world.use_commands();
  world.work->hold_task(item<api::Task>("plain"));
  world.work->hold_task(filed(item<api::Task>("member"), "P"));
  world.work->hold_project(item<api::Project>("P"));
  // `hidden` is the one private item in `Q`. The project and the document `note` are both stored
  // as public, and both are refused because of it.
  world.work->hold_task(filed(item<api::Task>("hidden", kPrivate), "Q"));
  world.work->hold_project(item<api::Project>("Q"));
  world.work->hold_document(filed(item<api::Document>("note"), "Q"));
  world.work->hold_task(item<api::Task>("secret-repo", Cls::public_, {"github.com/acme/secret"}));
  world.work->hold_task(filed(item<api::Task>("lost"), "gone"));
  world.work->refuse("get_task", api::SourceError::unavailable("down"), "broken");
  using K = api::RenderedItemKind;
  struct Case {
    K kind;
    std::string id;
    std::string outcome;  // its start
  };
  // Three rows pass, but the check is expected to run twice, for `plain` and `member`. `absent`
  // passes without it, since there is no stored item to classify. `lost` and `broken` stay apart:
  // a project that is not held is unclassifiable, a read that fails is a source error.
  const Case cases[] = {
      {K::task, "plain", "passed"},
      {K::task, "member", "passed"},
      {K::task, "absent", "passed"},               // the write reports it missing
      {K::project, "Q", "work:X is private"},      // a private member makes it private
      {K::document, "note", "work:X is private"},  // filed under that project
      // The repository that made it private is named.
      {K::task, "secret-repo",
       "work:X (its repository github.com/acme/secret is not known to be public) is private"},
      {K::task, "lost", "project work:gone could not be classified"},
      {K::task, "broken", "source work could not do it: "},
  };
  // The description is `work:X` for every row, so the messages show the text that was passed in
  // and not the id that was looked up.
  for (const auto& c : cases) {
    const std::string text =
        outcome(guard_public_write(world.engine(), "work", c.kind, c.id, "work:X", {}));
    EXPECT_EQ(text.substr(0, c.outcome.size()), c.outcome) << c.id;
  }
  // Only the writes that passed were put to the check.
  EXPECT_EQ(world.checks().size(), 2u);
}

// `vault` does not hold `V-1`, and this goes unnoticed: the item is not read, because its
// classification cannot matter at a private destination. What counts is the backend, which reads
// public here, so the write is refused. Visibility questions are recorded apart from the source's
// calls.
TEST(PublicWrite, AtAPrivateDestinationAsksOnlyItsBackend) {
  World world;
  world.declare("vault", V::Private);
  world.use_commands();
  world.vault->set_store_visibility(api::StoreVisibility::public_);
  const auto guarded = guard_public_write(world.engine(), "vault", api::RenderedItemKind::task,
                                          "V-1", "vault:V-1", {});
  ASSERT_FALSE(guarded.has_value());
  EXPECT_NE(guarded.error().get_if<ee::DestinationNotPrivate>(), nullptr);
  EXPECT_EQ(world.vault->privacy_targets(), std::vector<api::StoreTarget>{api::NativeId("V-1")});
  EXPECT_TRUE(world.vault->calls().empty());
  EXPECT_TRUE(world.checks().empty());
}

// ---- Classifying reads -----------------------------------------------------------------------

TEST(ClassifyProject, TakesItsMembersAndRemembersAPrivateAnswer) {
  // One private member among public ones is enough. The answer is stored in the caller's cache,
  // which lives as long as the caller keeps it.
  World world;
  world.declare("ops", V::Public);
  world.work->hold_project(item<api::Project>("P"));
  world.work->hold_task(filed(item<api::Task>("T-1"), "P"));
  world.work->hold_task(filed(item<api::Task>("T-2", kPrivate), "P"));
  ProjectClassificationCache cache;
  EXPECT_EQ(classify_project(world.engine(), {"work", "P"}, cache), kPrivate);
  EXPECT_EQ(cache.at({"work", "P"}), kPrivate);
  // Cleared so that the empty list below speaks for the second call alone. A private entry is
  // final: it is returned without a read, which can only err on the strict side.
  world.work->clear_calls();
  EXPECT_EQ(classify_project(world.engine(), {"work", "P"}, cache), kPrivate);
  EXPECT_TRUE(world.work->calls().empty());
}

// The private document goes unread while the boundary is inactive, so the same project first reads
// public and then, once active, private.
TEST(ClassifyProject, ReadsDocumentsOnlyWhileTheBoundaryIsActive) {
  World world;
  world.work->hold_project(item<api::Project>("P"));
  world.work->hold_document(filed(item<api::Document>("D", kPrivate), "P"));
  ProjectClassificationCache cache;
  EXPECT_EQ(classify_project(world.engine(), {"work", "P"}, cache), Cls::public_);
  // Declaring another source public activates the boundary as well. It is having a declaration
  // that counts, not which one it is.
  world.declare("ops", V::Public);
  // Needed for the next expectation. With the public entry still there, the project alone would be
  // read again, its documents would be passed over, and the answer would stay public, as the last
  // part of this test shows.
  cache.clear();
  EXPECT_EQ(classify_project(world.engine(), {"work", "P"}, cache), kPrivate);

  // While active a public entry is read again, the project alone.
  cache = {{{"work", "P"}, Cls::public_}};
  // The answer is public although `D` is still private: the entry stands for the members, and the
  // fresh read covers the project's own classification.
  world.work->clear_calls();
  EXPECT_EQ(classify_project(world.engine(), {"work", "P"}, cache), Cls::public_);
  EXPECT_EQ(world.work->operations(), std::vector<std::string>{"get_project"});
}

// A project that cannot be found reads as public while the boundary is inactive, but that answer
// is not cached, so it cannot be taken for a real one later.
TEST(ClassifyProject, AProjectNotHeldIsUnclassifiedOnlyWhileActive) {
  World world;
  auto capabilities = test::plain_capabilities();
  capabilities.projects = api::Support::unsupported;
  world.ops->set_capabilities(capabilities);
  ProjectClassificationCache cache;
  EXPECT_EQ(classify_project(world.engine(), {"work", "gone"}, cache), Cls::public_);
  EXPECT_TRUE(cache.empty());

  world.declare("vault", V::Private);
  // Seeded with a public entry for a project that is not there. The read finds it gone, and the
  // stale entry has to be removed along with reporting the error.
  cache = {{{"work", "gone"}, Cls::public_}};
  auto gone = classify_project(world.engine(), {"work", "gone"}, cache);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(),
            EngineError(ee::ProjectUnclassified{"work:gone", "its source does not hold it"}));
  EXPECT_TRUE(cache.empty());

  // `ops` declares that it does not support projects, so the answer comes from its capabilities
  // without a call. The reason differs from that of a project which is merely not held.
  auto unreadable = classify_project(world.engine(), {"ops", "P"}, cache);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error(),
            EngineError(ee::ProjectUnclassified{"ops:P", "its source cannot read projects"}));
  EXPECT_TRUE(world.ops->calls().empty());
}

// Every tenth document, from `D0` on, is filed under another project, which leaves 108 of 120. A
// reader that stopped at a first page shorter than that would fail, and so would one that let the
// other project's documents through.
TEST(ProjectDocumentsRead, FollowsEveryListingInOrder) {
  World world;
  std::vector<std::string> expected;
  for (int i = 0; i < 120; ++i) {
    const std::string id = "D" + std::to_string(i);
    world.work->hold_document(filed(item<api::Document>(id), i % 10 == 0 ? "other" : "P"));
    if (i % 10 != 0) expected.push_back("work:" + id);
  }
  auto documents = read_project_documents_for_copy(world.engine(), {"work", "P"});
  ASSERT_TRUE(documents.has_value()) << documents.error().text();
  std::vector<std::string> read;
  for (const auto& document : *documents) read.push_back(document.id.to_string());
  // The order is that in which the source was given them: `D2` comes before `D11`, which sorting
  // the ids as text would turn round.
  EXPECT_EQ(read, expected);
}

}  // namespace
}  // namespace veltrax::core
