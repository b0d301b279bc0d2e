/*
 * Pins the exact text an EngineError renders, down to quoting and line breaks, and how one error
 * nests in or converts to another. A table pairs errors with their full messages, and separate
 * tests cover a failed rollback, whose message embeds the whole text of its cause, and the
 * conversion to an api::SourceError. A compile-time sweep then builds the alternatives of the
 * error's variant and checks that each message closes with a next step. The tests share no state,
 * just the small helpers here, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <utility>

#include "veltrax-core/engine/error.hpp"

namespace veltrax::core {
namespace {

namespace ee = engine_error;

// Shortens the two-part ids used below. Messages join the parts with a colon, so id("work", "T-1")
// shows up as work:T-1.
GlobalId id(std::string source, std::string native) {
  return GlobalId{std::move(source), std::move(native)};
}

// Compares whole strings, so a changed word, quote or line break in a message needs the same
// change in its row. A row normally expects the problem, a newline and then "next: " with what to
// do. The exception is a source error that says it is unknown whether the write applied: its own
// "; next: look" stays the last step and no line is added. A plain refusal such as "no; next:
// retitle it" still gains the extra line.
TEST(EngineErrorTest, MessagesFillTheirValues) {
  // Several errors appear more than once because their values choose the wording. One missing
  // answer gives "answer it", while due and owner give "answer each" and are joined with a comma.
  // CommentsNotCarried for "in-memory" names the capabilities.comments setting, but for
  // "subprocess" it names the plugin and offers no setting. In DanglingReference the
  // ReferenceField picks the verb ("would depend on", "would deliver"), and the ItemKind picks the
  // noun and the list command to run.
  struct Case {
    // Converts implicitly from an alternative of the variant, so a row can start with
    // ee::NoDocuments{...} directly. Fields are mostly given by position, and two swapped strings
    // would still compile and show up just as a wrong message. The first NotCached row sets source
    // alone and leaves the other fields at their defaults, which yields the form that gives no
    // reason for the absent cache.
    EngineError error;
    // Holds the complete message, split over adjacent literals that the compiler joins with
    // nothing between them. The space at a split has to sit inside one of the pieces, so keep it
    // when rewrapping a row.
    std::string text;
  };
  // Quoting depends on where a value lands. NotAGroup prints the stored value as JSON, 7 or null,
  // and quotes the arguments of its suggested command just where a shell needs it: work:T-1 stays
  // bare, while work:T 1;x is wrapped because the space and semicolon would split the command. The
  // key it's becomes 'it'\''s', which closes the quote, adds an escaped one and opens again. In
  // the prose of the same message the key stays unquoted. TemplateNotAFile instead puts its
  // reference in double quotes and escapes the quote inside it.
  const std::vector<Case> cases{
      {ee::UnknownSource{"Work", {"alpha", "alpha2", "beta"}},
       "no source named \"Work\" is configured\nnext: name one of the configured sources (alpha, "
       "alpha2, beta), or add \"Work\" under `sources` — `veltrax sources list` shows what this "
       "configuration has."},
      {ee::MissingAnswers{"task work:1", {"due"}, "the template needs it"},
       "supply every required answer to regenerate task work:1: due unanswered, and the template "
       "needs it\nnext: answer it with --var NAME=VALUE or an answers file (--answers FILE), or "
       "run "
       "interactively to be asked."},
      {ee::MissingAnswers{"task work:1", {"due", "owner"}, "x"},
       "supply every required answer to regenerate task work:1: due, owner unanswered, and x\n"
       "next: answer each with --var NAME=VALUE or an answers file (--answers FILE), or run "
       "interactively to be asked."},
      {ee::CreateWith{CreateFlag::recreate},
       "--create cannot be given with --recreate: --create asserts the destination holds no "
       "counterpart, so there is nothing for --recreate to look for\nnext: drop --recreate to "
       "create each item without looking, or drop --create to look."},
      {ee::Template{template_error::Render{"boom", 3, "a.md", std::nullopt}},
       "template a.md line 3: boom\nnext: correct the template at that line."},
      // An in-memory source holds what its `config` block declares, so each
      // refusal over what one lacks names the setting and how to set it.
      {ee::CommentsNotCarried{"ops", "in-memory"},
       "--comments cannot carry comments into ops: it is an in-memory source whose "
       "`capabilities.comments` is `unsupported`, so its tasks hold none\nnext: set "
       "`capabilities.comments: native` in the `config` block of source ops, or copy without "
       "--comments, or copy into a source whose plugin has comments — `veltrax sources list` "
       "reports each one's plugin."},
      {ee::CommentsNotCarried{"ops", "subprocess"},
       "--comments cannot carry comments into ops: its plugin is subprocess, whose tasks hold "
       "none\nnext: copy without --comments, or copy into a source whose plugin has comments — "
       "`veltrax sources list` reports each one's plugin."},
      {ee::NoComments{"ops", "in-memory"},
       "source ops has no comments: it is an in-memory source whose `capabilities.comments` is "
       "`unsupported`, so its tasks hold none\nnext: set `capabilities.comments: native` in the "
       "`config` block of source ops, or name a task of a source whose plugin has comments — "
       "`veltrax sources list` reports each one's plugin."},
      {ee::CommentsNotWritable{"ops", "in-memory"},
       "source ops cannot be written: it is an in-memory source whose `capabilities.writes` is "
       "`unsupported`, so its comments can be read but not added to, edited or removed\nnext: "
       "list them with `veltrax task comment list`, or set `capabilities.writes: supported` in "
       "the `config` block of source ops, or comment on a task of a source whose plugin can be "
       "written — `veltrax sources list` reports each one's plugin."},
      {ee::DestinationNotWritable{"ops", "in-memory"},
       "source ops cannot be written: it is an in-memory source whose `capabilities.writes` is "
       "`unsupported`\nnext: set `capabilities.writes: supported` in the `config` block of source "
       "ops, or copy into a source whose plugin can be written — `veltrax sources list` reports "
       "each one's plugin."},
      {ee::NoDocuments{"ops", "in-memory"},
       "source ops has no documents: it is an in-memory source whose `capabilities.documents` is "
       "`unsupported`\nnext: set `capabilities.documents: native` in the `config` block of source "
       "ops, or name a source whose plugin has documents — `veltrax sources list` reports each "
       "one's plugin and what it declares."},
      {ee::StatusNotWritable{"ops", "in-memory"},
       "source ops cannot write a status: it is an in-memory source whose `capabilities.writes` "
       "is `unsupported`\nnext: set `capabilities.writes: supported` in the `config` block of "
       "source ops, or set the status in that source itself, or name a task of a source whose "
       "plugin can be written — `veltrax sources list` reports each one's plugin."},
      {ee::MetadataNotWritable{"ops", api::RenderedItemKind::project, "in-memory"},
       "source ops cannot write a project's metadata: it is an in-memory source whose "
       "`capabilities.writes` is `unsupported`\nnext: set `capabilities.writes: supported` in the "
       "`config` block of source ops, or set the key in that source itself, or name a project of "
       "a source whose plugin can be written — `veltrax sources list` reports each one's plugin."},
      {ee::PriorityNotWritable{"ops", "in-memory"},
       "source ops cannot write a priority: it is an in-memory source whose `capabilities.writes` "
       "is `unsupported`\nnext: set `capabilities.writes: supported` in the `config` block of "
       "source ops, or set the priority in that source itself, or name a task of a source whose "
       "plugin can be written — `veltrax sources list` reports each one's plugin."},
      {ee::ContentNotWritable{"ops", "in-memory"},
       "source ops cannot write a task's content: it is an in-memory source whose "
       "`capabilities.writes` is `unsupported`\nnext: set `capabilities.writes: supported` in the "
       "`config` block of source ops, or edit the content in that source itself, or name a task "
       "of a source whose plugin can be written — `veltrax sources list` reports each one's "
       "plugin."},
      {ee::UpdateNotWritable{"ops", "in-memory"},
       "source ops cannot update a task: it is an in-memory source whose `capabilities.writes` is "
       "`unsupported`\nnext: set `capabilities.writes: supported` in the `config` block of source "
       "ops, or change the task in that source itself, or name a task of a source whose plugin "
       "can be written — `veltrax sources list` reports each one's plugin."},
      {ee::CreateNotWritable{"ops", api::RenderedItemKind::document, "in-memory"},
       "source ops cannot create a document: it is an in-memory source whose "
       "`capabilities.writes` is `unsupported`\nnext: set `capabilities.writes: supported` in the "
       "`config` block of source ops, or create it in a source whose plugin can be written — "
       "`veltrax sources list` reports each one's plugin."},
      {ee::AssetsUnsupported{"ops", "a.png", "task work:1", "in-memory"},
       "source ops cannot store the asset a.png of task work:1: it is an in-memory source whose "
       "`capabilities.assets` is `unsupported`\nnext: set `capabilities.assets: native` in the "
       "`config` block of source ops, or write the record to a source whose plugin stores assets "
       "— such as local-md — or remove the reference to ./a.png from its content."},
      {ee::NoPriority{"ops", "work:1", api::Priority::high, "in-memory"},
       "source ops cannot hold the field priority, so work:1's priority high cannot be written to "
       "it: its plugin is in-memory, which declares priority unsupported\nnext: set "
       "`capabilities.priority: native` in the `config` block of source ops, or write to a "
       "source whose plugin holds a priority — `veltrax sources list` reports what each declares "
       "— or set the task's priority to none first; a github-projects source holds one once its "
       "configuration sets priority_mapping."},
      {ee::NotCached{.source = "work"},
       "source work keeps no cache, so a write cannot take what it needs from one\nnext: set "
       "sources.work.cache.enabled to cache it, or write without --expect"},
      {ee::NotCached{"work", ee::NoCacheReason::nothing_to_cache, "local-md"},
       "source work keeps no cache, so a write cannot take what it needs from one: its plugin is "
       "local-md, which is never cached\nnext: write without --expect"},
      {ee::NotCached{"work", ee::NoCacheReason::no_folder, "linear"},
       "source work keeps no cache, so a write cannot take what it needs from one: its "
       "cache.enabled is set, but no folder for the cache is known\nnext: set XDG_CACHE_HOME or "
       "HOME, or sources.work.cache.dir, or write without --expect"},
      {ee::NotAGroup{id("work", "T-1"), nlohmann::json(7), "team"},
       "task work:T-1 holds 7 under team, which is not a group: a group is a non-empty string, and "
       "a task with none holds nothing, null or \"\" there\nnext: write a string under team on "
       "work:T-1 — `veltrax task metadata set work:T-1 team '\"<group>\"'` — or group by another "
       "key."},
      // A suggested shell command quotes what a shell would otherwise read as syntax.
      {ee::NotAGroup{id("work", "T 1;x"), nlohmann::json(nullptr), "it's"},
       "task work:T 1;x holds null under it's, which is not a group: a group is a non-empty "
       "string, and a task with none holds nothing, null or \"\" there\nnext: write a string "
       "under it's on work:T 1;x — `veltrax task metadata set 'work:T 1;x' 'it'\\''s' "
       "'\"<group>\"'` — or group by another key."},
      {ee::NotPrivateDestination{"task work:1", "pub", config::SourceVisibility::Unknown},
       "task work:1 is private, and source pub is not declared private (it is declared unknown); a "
       "private item is written only to a source declared private whose backend agrees\nnext: "
       "write it to a source declared `visibility: private`, give pub a `{classification: "
       "private, to: <source>}` route to one, or declare pub private if its backend is."},
      {ee::TemplateNotAFile{api::RenderedItemKind::document, "work:D-1", "a\"b"},
       "document work:D-1 was rendered from \"a\\\"b\", which is not a readable file, so it cannot "
       "be re-read; a recorded reference is never turned into a location\nnext: supply the "
       "template with --template-loader FILE (a loader document naming what to render), or name a "
       "template file with --template FILE."},
      {ee::SourceFailed{"work", api::SourceError::unavailable("timed out")},
       "source work could not do it: the source could not be reached: timed out\nnext: fix what "
       "the source named above, then run the command again."},
      // A write whose outcome is unknown must not simply be sent again: the
      // source's own step is the only one.
      {ee::SourceFailed{"work", api::SourceError::unavailable(
                                    "lost; so whether it applied it is unknown; next: look")},
       "source work could not do it: the source could not be reached: lost; so whether it "
       "applied it is unknown; next: look"},
      {ee::CopySourceFailed{"work", api::SourceError::unavailable(
                                        "lost; so whether it applied it is unknown; next: look")},
       "source work could not do it: the source could not be reached: lost; so whether it "
       "applied it is unknown; next: look"},
      {ee::CopySourceFailed{"work", api::SourceError::refused("no; next: retitle it")},
       "source work could not do it: the source refused the request: no; next: retitle it\nnext: "
       "fix what the source named above, then copy again."},
      {ee::Misrouted{id("a", "1"), id("b", "2"), "c"},
       "a:1 was copied to b:2, but its repositories now route it to c\nnext: move or remove b:2 by "
       "hand and copy again, or restore a:1's repositories so it routes to b again."},
      {ee::DanglingReference{"the new task", "md", ee::ReferenceField::project,
                             api::ItemKind::project, "q 3"},
       "the new task would be filed under the project md:q 3, which source md does not hold\n"
       "next: check the id — `veltrax project list --source md` reports the projects it holds — "
       "or create that project first."},
      {ee::DanglingReference{"md:T-1", "md", ee::ReferenceField::depends_on, api::ItemKind::task,
                             "ghost"},
       "md:T-1 would depend on the task md:ghost, which source md does not hold\nnext: check the "
       "id — `veltrax task list --source md` reports the tasks it holds — or create that task "
       "first."},
      {ee::DanglingReference{"md:T-1", "md", ee::ReferenceField::delivers, api::ItemKind::task,
                             "ghost"},
       "md:T-1 would deliver the task md:ghost, which source md does not hold\nnext: check the id "
       "— `veltrax task list --source md` reports the tasks it holds — or create that task "
       "first."},
      {ee::DependencyCycle{{id("w", "1"), id("w", "2")}},
       "the tasks w:1, w:2 depend on each other in a cycle, so they have no order to draw\nnext: "
       "read each one's edges with `veltrax task deps <ID>` and remove the dependency that closes "
       "the cycle."},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports each wrong row. The tag
  // identifies the alternative and not the row: the three NotCached rows print the same number and
  // have to be told apart by their text.
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text) << c.error.tag();
}

// A failed rollback carries two failures, first why the copy failed and then why undoing it
// failed. The first is rendered whole, its own "next: " line included, so the message holds two
// such lines and the closing one is about the items left behind.
TEST(EngineErrorTest, RollbackFailedWritesItsWholeCause) {
  // The two failures have different types. The cause is an engine error and brings its next step
  // along, while the undo failure is a bare api::SourceError and adds just its one sentence, "the
  // source could not be reached: gone".
  const EngineError error =
      rollback_failed(ee::SourceFailed{"work", api::SourceError::refused("no")},
                      api::SourceError::unavailable("gone"), {id("dest", "1"), id("dest", "2")});
  // The leftover ids keep the order they were passed in and are joined with a comma and a space,
  // giving dest:1, dest:2.
  EXPECT_EQ(error.text(),
            "the copy failed and could not be undone.\nit failed because: source work could not "
            "do it: the source refused the request: no\nnext: fix what the source named above, "
            "then run the command again.\nit could not be undone because: the source could not be "
            "reached: gone\nso these still hold what it wrote: dest:1, dest:2\nnext: remove or put "
            "back those items, then copy again.");
  // Builds the same error a second time, so equality has to look into the nested cause by value. A
  // comparison of where the cause is stored would report these two as different.
  EXPECT_EQ(error, rollback_failed(ee::SourceFailed{"work", api::SourceError::refused("no")},
                                   api::SourceError::unavailable("gone"),
                                   {id("dest", "1"), id("dest", "2")}));
}

// What may hold the copy's writes, their answers lost, is listed apart from
// what still holds them, and either list may stand alone.
TEST(EngineErrorTest, RollbackFailedListsWhatMayHoldItsWrites) {
  // The empty third argument is the list of ids that still hold the copy's writes. The last
  // argument takes plain text instead of ids, so an entry can describe a created task by what it
  // was copied from when there is no id to give.
  const EngineError error =
      rollback_failed(ee::SourceFailed{"work", api::SourceError::refused("no")},
                      api::SourceError::unavailable("gone"), {}, {},
                      {"dest:1", "a task created in dest as the copy of work:2"});
  // With no ids, the line "so these still hold what it wrote" is left out altogether instead of
  // being printed with an empty list. The line about possible leftovers takes its place, and the
  // closing step reads the same in both forms.
  EXPECT_EQ(error.text(),
            "the copy failed and could not be undone.\nit failed because: source work could not "
            "do it: the source refused the request: no\nnext: fix what the source named above, "
            "then run the command again.\nit could not be undone because: the source could not be "
            "reached: gone\nthese may hold what it wrote, since the answer to a write was lost: "
            "dest:1, a task created in dest as the copy of work:2\nnext: remove or put back those "
            "items, then copy again.");
}

// Builds variant I with its default values (a rollback gets a cause).
template <std::size_t I>
EngineError default_variant() {
  using V = std::variant_alternative_t<I, EngineError::Variant>;
  // RollbackFailed and CopyUndone are built through their own functions because they wrap a cause.
  // The choice is made at compile time, so V{} is not instantiated for these two, and it goes by
  // type, so reordering the variant does not upset it.
  if constexpr (std::is_same_v<V, ee::RollbackFailed>) {
    // One id is passed so that the message has a leftover item to list.
    return rollback_failed(ee::NoSources{}, api::SourceError::refused("x"), {id("a", "1")});
  } else if constexpr (std::is_same_v<V, ee::CopyUndone>) {
    return copy_undone(ee::NoSources{}, {id("a", "1")});
  } else {
    // Fields keep their defaults, so the shape of a message is under test here and not its values.
    // An alternative that cannot be built from empty braces stops the build at this line and needs
    // a branch of its own above.
    return V{};
  }
}

// Expands to default_variant<0>(), default_variant<1>() and so on, one element per index. Position
// i in the result therefore holds alternative i, which the tag check in the next test relies on.
template <std::size_t... I>
std::vector<EngineError> every_variant(std::index_sequence<I...>) {
  return {default_variant<I>()...};
}

// Guards against a new alternative whose message offers no next step. It sees default values only,
// so wording that depends on a field, such as the lost-write rows in the table above, still needs
// rows of its own.
TEST(EngineErrorTest, EveryVariantEndsWithANextLine) {
  // The count is written by hand. If the variant has fewer alternatives than this,
  // variant_alternative_t is asked for an index out of range and the build fails.
  const auto all = every_variant(std::make_index_sequence<65>());
  // Covers the opposite case: with a 66th alternative the sweep would still build and would
  // silently skip it. Raise both numbers together when adding one.
  ASSERT_EQ(std::variant_size_v<EngineError::Variant>, 65u);
  for (std::size_t tag = 0; tag < all.size(); ++tag) {
    // Ties tag() to the position in the variant. It does not pin a number to a particular type, so
    // a reordered variant still passes.
    ASSERT_EQ(all[tag].tag(), tag);
    const std::string text = all[tag].text();
    // Searches from the end because a message can have several lines, and the rollback text has an
    // earlier "next: " line from its cause. In "a\nnext: b" it finds index 1, and the six
    // characters from index 2 are "next: ".
    const auto line = text.rfind('\n');
    // Has to stop the test when there is no newline. npos + 1 wraps to 0, so the check below would
    // read the start of the text, and a one-line message beginning with "next: " would pass.
    ASSERT_NE(line, std::string::npos) << tag;
    EXPECT_EQ(text.substr(line + 1, 6), "next: ") << tag;
  }
}

// An engine error that wraps a source error gives that same source error back, with its kind
// intact, and is not rendered to text and wrapped again.
TEST(EngineErrorTest, SourceErrorFromEngineError) {
  const auto unavailable = api::SourceError::unavailable("down");
  EXPECT_EQ(source_error_from_engine_error(ee::CopySourceFailed{"w", unavailable}), unavailable);
  const EngineError other = ee::NoSuchTask{"w:1"};
  // NoSuchTask has no source error inside, so it becomes a refusal that carries the full rendered
  // text, next step included.
  EXPECT_EQ(source_error_from_engine_error(other), api::SourceError::refused(other.text()));
}

}  // namespace
}  // namespace veltrax::core
