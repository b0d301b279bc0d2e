/*
 * Checks that accepted command lines fill the right argument structures. Each test parses a list
 * of words, then unwraps the nested verb variants with alt, from the top-level verb down to the
 * args of the one chosen, and compares them with expected values. Settings overrides sit beside
 * the verb in the parsed result, so they are checked separately from it. Many expected values are
 * aggregates filled by position, so reordering the fields of an argument type changes what these
 * tests mean.
 */
#include <gtest/gtest.h>

#include "veltrax/cli/cli.hpp"
#include "veltrax/tests/cli_test_support.hpp"

namespace veltrax::cli {
namespace {

using testing::alt;
using testing::parse_ok;

// Unwraps two levels, the task group and then its list verb, and returns the args by value so that
// callers can compare them as a whole.
TaskListArgs task_list(const std::vector<std::string>& args) {
  return alt<TaskVerb::List>(alt<Verb::Task>(parse_ok(args).verb).verb).args;
}

TEST(ParseCli, TaskListWithNothingHasEveryDefault) {
  const Cli cli = parse_ok({"task", "list"});
  EXPECT_EQ(task_list({"task", "list"}), TaskListArgs{});
  EXPECT_EQ(cli.overrides, Overrides{});
  // The comparison above holds whatever the default is, because both sides share it. This line
  // pins the actual value, so a changed default is noticed.
  EXPECT_EQ(TaskListArgs{}.filter.fields, TextFieldsChoice::Both);
}

TEST(ParseCli, TaskListFillsEveryField) {
  // Repeatable flags are given twice to show that values accumulate in order. The limit +25 shows
  // that a leading plus sign is accepted.
  const auto a = task_list({"task",
                            "list",
                            "--source",
                            "work",
                            "--source",
                            "board",
                            "--label",
                            "a",
                            "--not-label",
                            "b",
                            "--status",
                            "done",
                            "--status",
                            "todo",
                            "--search",
                            "x",
                            "--in",
                            "title",
                            "--project",
                            "work:PROJ-1",
                            "--members",
                            "--priority",
                            "high",
                            "--priority",
                            "urgent",
                            "--commented-since",
                            "2026-09-28T08:00:00-04:00",
                            "--metadata",
                            "a/b/c=x",
                            "--origin",
                            "work:a:b",
                            "--limit",
                            "+25",
                            "--page",
                            "tok",
                            "--explain",
                            "--allow-partial"});
  TaskListArgs want;
  want.selection.source = {"work", "board"};
  // Filled by position: the values of --label, --not-label, --status, --search and --in.
  want.filter = {
      {"a"}, {"b"}, {StatusCategory::Done, StatusCategory::Todo}, "x", TextFieldsChoice::Title};
  want.project = "work:PROJ-1";
  want.members = true;
  want.priority = {Priority::High, Priority::Urgent};
  // 08:00 at offset -04:00 is the same instant as 12:00Z, so the offset must be applied and not
  // dropped.
  want.commented_since = *platform::parse_rfc3339("2026-09-28T12:00:00Z");
  // The text a/b/c=x becomes key a, inner path b then c, and value x.
  want.metadata = {*MetadataMatch::make("a", {"b", "c"}, "x")};
  // Only the first colon separates source from id, so work:a:b gives source work and id a:b.
  want.origin = GlobalId{"work", "a:b"};
  want.page = {25, "tok", true, true};
  EXPECT_EQ(a, want);
}

TEST(ParseCli, OverridesAreReadWhereverGiven) {
  // Overrides are placed on both sides of the verb on purpose, and the verb must come out the same
  // as if they were absent.
  const Cli cli =
      parse_ok({"--set", "x=1", "config", "show", "--no-interactive", "--set", "y=2", "--page-size",
                "+7", "--default-sources", "a,b", "--default-sources", "c", "--output", "text"});
  EXPECT_EQ(alt<Verb::Config>(cli.verb).verb, ConfigVerb{ConfigVerb::Show{}});
  Overrides want;
  // Every occurrence of a repeatable override counts, before the verb or after.
  want.set = {"x=1", "y=2"};
  want.page_size = 7;
  // One flag may carry several names split at commas, and further flags append: a,b followed by c
  // gives three entries.
  want.default_sources = std::vector<std::string>{"a", "b", "c"};
  want.output = OutputFormat::Text;
  want.no_interactive = true;
  EXPECT_EQ(cli.overrides, want);

  // page_size without an equals sign is accepted here and kept as raw text; splitting and checking
  // assignments is left to flag_layer.
  const Cli two = parse_ok({"--set", "x=1", "--set", "page_size", "--json", "schema"});
  EXPECT_EQ(two.overrides.set, (std::vector<std::string>{"x=1", "page_size"}));
  EXPECT_TRUE(two.overrides.json);
  // A flag that was not given leaves the optional unset, which is different from an empty list.
  EXPECT_FALSE(two.overrides.default_sources.has_value());
  // 4294967295 is the largest 32-bit unsigned value and the upper end of the accepted range; one
  // more is refused.
  EXPECT_EQ(parse_ok({"--page-size", "4294967295", "schema"}).overrides.page_size, 4294967295u);

  // A one-value override given on both sides of the verb: the later one.
  const Cli both = parse_ok({"--page-size", "5", "--default-sources", "a", "config", "show",
                             "--page-size", "6", "--default-sources", "b,c"});
  // This holds only across the verb: 5 before it and 6 after it gives 6, whereas two --page-size
  // flags on the same side are refused as a repeat.
  EXPECT_EQ(both.overrides.page_size, 6u);
  EXPECT_EQ(both.overrides.default_sources, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(ParseCli, TaskReadingVerbs) {
  const Cli many = parse_ok({"task", "show-many", "work:T-1", "board:T-2", "--pin", "work:T-1=v3"});
  const auto m = alt<TaskVerb::ShowMany>(alt<Verb::Task>(many.verb).verb).args;
  EXPECT_EQ(m.ids, (std::vector<std::string>{"work:T-1", "board:T-2"}));
  // The pin stays one unsplit string at this stage, id and version together.
  EXPECT_EQ(m.pin, (std::vector<std::string>{"work:T-1=v3"}));

  const Cli deps = parse_ok({"task", "deps", "work:T-1"});
  // With no direction flag, the dependency direction falls back to DependsOn.
  EXPECT_EQ(alt<TaskVerb::Deps>(alt<Verb::Task>(deps.verb).verb).args,
            (DependencyArgs{"work:T-1", Direction::DependsOn, {}}));

  const Cli show = parse_ok({"task", "show", "T-1", "--no-comments", "--pin", "v1"});
  // An id without a source prefix is accepted by the parser, so T-1 comes through unchanged. The
  // lone true comes from --no-comments.
  EXPECT_EQ(alt<TaskVerb::Show>(alt<Verb::Task>(show.verb).verb).args,
            (TaskShowArgs{{"T-1", false, false}, true, "v1"}));
}

TEST(ParseCli, TaskWriteVerbs) {
  const Cli copy = parse_ok({"task", "copy", "--source", "work", "--to", "mirror", "--term-scope",
                             "h/o/a", "--term-scope", "h/o/b", "--create", "--match-by", "title"});
  const auto c = alt<TaskVerb::Copy>(alt<Verb::Task>(copy.verb).verb).args;
  // Here the tasks to copy are chosen by a source query, so the list of ids stays empty. Giving
  // both an id and --source is refused.
  EXPECT_TRUE(c.id.empty());
  EXPECT_EQ(c.query.source, std::vector<std::string>{"work"});
  EXPECT_TRUE(c.create);
  EXPECT_EQ(c.copy.to, "mirror");
  EXPECT_EQ(c.copy.match_by, "title");
  EXPECT_EQ(c.copy.term_scope, (TermScopeArgs{{"h/o/a", "h/o/b"}, false}));

  const Cli meta = parse_ok({"task", "metadata", "set", "work:T-1", "team.owner", "-3"});
  const auto set =
      alt<Metadata::Set>(alt<TaskVerb::Metadata>(alt<Verb::Task>(meta.verb).verb).verb).args;
  // The value -3 is taken as a positional although it starts with a dash, and it stays text.
  // Contrast --limit -1, where the dash makes it an unexpected argument.
  EXPECT_EQ(set, (MetadataSetArgs{"work:T-1", "team.owner", "-3", {}, {}}));

  const Cli status =
      parse_ok({"task", "status", "set", "work:T-1", "in-progress", "--expect", "v2"});
  const auto s =
      alt<StatusVerb::Set>(alt<TaskVerb::Status>(alt<Verb::Task>(status.verb).verb).verb).args;
  // The category word in-progress maps to its enumerator, and the --expect version lands in its
  // own nested group.
  EXPECT_EQ(s, (StatusSetArgs{"work:T-1", StatusCategory::InProgress, {"v2"}, {}}));

  const Cli update = parse_ok({"task", "update", "work:T-1", "--status", "done", "--status-name",
                               "Doing", "--delivers", "work:T-2", "--delivers", "work:T-3",
                               "--metadata", "k=-1", "--priority", "none", "--no-depends-on"});
  const auto u = alt<TaskVerb::Update>(alt<Verb::Task>(update.verb).verb).args;
  EXPECT_EQ(u.status, StatusCategory::Done);
  EXPECT_EQ(u.status_name, "Doing");
  EXPECT_EQ(u.delivers, (std::vector<std::string>{"work:T-2", "work:T-3"}));
  // Kept as one string here, unlike --var, whose answers are split into name and value while
  // parsing.
  EXPECT_EQ(u.metadata, std::vector<std::string>{"k=-1"});
  // The word none is a priority value of its own, so it must not be confused with leaving the flag
  // out.
  EXPECT_EQ(u.priority, Priority::None);
  // Each relation has its own clearing flag: dependencies are cleared here while --delivers still
  // sets two ids. Only the flags of the same relation conflict.
  EXPECT_TRUE(u.no_depends_on);
  EXPECT_FALSE(u.no_delivers);

  const Cli edit = parse_ok({"task", "comment", "edit", "work:T-1", "c:1:2"});
  const auto e =
      alt<CommentVerb::Edit>(alt<TaskVerb::Comment>(alt<Verb::Task>(edit.verb).verb).verb).args;
  // A comment id is opaque to the parser: its colons are kept and nothing is split off as a
  // source.
  EXPECT_EQ(e.comment_id, NativeId{"c:1:2"});
  // An edit without a body file still parses; the field is simply unset.
  EXPECT_FALSE(e.body_file.has_value());
}

TEST(ParseCli, CreateAndRenderVerbs) {
  const Cli create =
      parse_ok({"task", "create", "work", "--project", "PROJ-1", "--title", "T", "--depends-on",
                "work:T-1", "--depends-on", "work:T-2", "--delivers", "work:T-3", "--template",
                "a.md", "--var", "x=-y", "--answers", "-"});
  const auto t = alt<TaskVerb::Create>(alt<Verb::Task>(create.verb).verb).args;
  EXPECT_EQ(t.item.source, "work");
  EXPECT_EQ(t.depends_on, (std::vector<std::string>{"work:T-1", "work:T-2"}));
  EXPECT_EQ(t.delivers, std::vector<std::string>{"work:T-3"});
  EXPECT_EQ(t.item.body.template_, Path("a.md"));
  // A lone dash is stored as an ordinary path by the parser.
  EXPECT_EQ(t.item.body.answers, Path("-"));
  // Split at the equals sign into name x and value -y; the dash after the sign does not make it an
  // option.
  EXPECT_EQ(t.item.body.var, (std::vector<VarAnswer>{{"x", "-y"}}));
  EXPECT_FALSE(t.status.has_value());

  const Cli render = parse_ok(
      {"document", "render", "work:D-1", "--unset", "t_2", "--dry-run", "--asset", "a.bmp"});
  const auto r = alt<DocumentVerb::Render>(alt<Verb::Document>(render.verb).verb).args;
  // t_2 fits the variable name rule: a lowercase first letter, then lowercase letters, digits or
  // underscores.
  EXPECT_EQ(r.render.unset, std::vector<std::string>{"t_2"});
  EXPECT_TRUE(r.render.dry_run);
  EXPECT_EQ(r.assets.asset, std::vector<Path>{"a.bmp"});

  const Cli project = parse_ok({"project", "create", "work", "--id", "", "--title", "T"});
  const auto p = alt<ProjectVerb::Create>(alt<Verb::Project>(project.verb).verb).args;
  // An explicitly empty id is accepted and kept as given, while leaving --id out of project create
  // is refused.
  EXPECT_EQ(p.id, NativeId{""});
  EXPECT_TRUE(p.label.empty());

  const Cli doc =
      parse_ok({"document", "create", "work", "--project", "P", "--title", "T", "--id", "D-9"});
  EXPECT_EQ(alt<DocumentVerb::Create>(alt<Verb::Document>(doc.verb).verb).args.id, NativeId{"D-9"});
}

TEST(ParseCli, ProjectAndDocumentVerbs) {
  const Cli graph = parse_ok({"project", "graph", "work:P-1"});
  EXPECT_EQ(
      alt<ProjectVerb::Graph>(alt<Verb::Project>(graph.verb).verb).args,
      (GraphArgs{"work:P-1", GraphFormat::Mermaid, GraphDirectionChoice::Auto, std::nullopt}));
  const Cli json = parse_ok({"project", "graph", "work:P-1", "--format", "json", "--direction",
                             "lr", "--group-by", "a key"});
  // A grouping key may contain a space; only an empty one is shown to be refused.
  EXPECT_EQ(
      alt<ProjectVerb::Graph>(alt<Verb::Project>(json.verb).verb).args,
      (GraphArgs{"work:P-1", GraphFormat::Json, GraphDirectionChoice::Lr, GroupKey{"a key"}}));

  const Cli copy =
      parse_ok({"project", "copy", "work:P-1", "--member", "A", "--member", "B", "--to", "m"});
  EXPECT_EQ(alt<ProjectVerb::Copy>(alt<Verb::Project>(copy.verb).verb).args.member,
            (std::vector<std::string>{"A", "B"}));

  const Cli docs = parse_ok({"document", "copy", "a:1", "b:2", "c:3", "--to", "m"});
  // Positionals are collected in the order given, up to the --to flag.
  EXPECT_EQ(alt<DocumentVerb::Copy>(alt<Verb::Document>(docs.verb).verb).args.id,
            (std::vector<std::string>{"a:1", "b:2", "c:3"}));

  const Cli list = parse_ok({"document", "list", "--in", "title"});
  DocumentListArgs want;
  // Starts from the defaults and changes one field, so the comparison also proves that nothing
  // else was touched.
  want.filter.fields = TextFieldsChoice::Title;
  EXPECT_EQ(alt<DocumentVerb::List>(alt<Verb::Document>(list.verb).verb).args, want);

  const Cli meta = parse_ok({"project", "metadata", "set", "w:P", "k.v", "true"});
  // The value remains the text true; it is not turned into a boolean by the parser.
  EXPECT_EQ(alt<Metadata::Set>(alt<ProjectVerb::Metadata>(alt<Verb::Project>(meta.verb).verb).verb)
                .args.value,
            "true");
}

TEST(ParseCli, TopLevelEntries) {
  EXPECT_EQ(alt<Verb::PluginServe>(parse_ok({"plugin-serve", "local-md"}).verb).args.source,
            BuiltinPluginKind::LocalMd);
  // Comparing the whole variant pins which alternative was chosen, even for verbs that carry no
  // arguments.
  EXPECT_EQ(parse_ok({"schema"}).verb, Verb{Verb::Schema{}});
  EXPECT_EQ(parse_ok({"sources", "list"}).verb,
            Verb{Verb::Sources{SourcesVerb{SourcesVerb::List{}}}});

  const Cli route =
      parse_ok({"sources", "route", "s", "--repository", "Host/Owner/Name", "--repository",
                "h/g/sub/n", "--repository", "h/o/n", "--classification", "private"});
  // The expected origins come from the same parsing function, so this pins their order and number,
  // and that mixed case and a four-part path are accepted, rather than the normalized spelling
  // itself.
  EXPECT_EQ(alt<SourcesVerb::Route>(alt<Verb::Sources>(route.verb).verb).args,
            (RouteArgs{"s",
                       {*api::parse_repository_origin("Host/Owner/Name"),
                        *api::parse_repository_origin("h/g/sub/n"),
                        *api::parse_repository_origin("h/o/n")},
                       Classification::Private}));

  const Cli fields = parse_ok({"sources", "fields", "gh"});
  EXPECT_EQ(alt<SourcesVerb::Fields>(alt<Verb::Sources>(fields.verb).verb).args,
            (SetupArgs{"gh", false}));

  // An empty search text is accepted and equals the default arguments. Leaving the text out
  // altogether is refused instead.
  EXPECT_EQ(alt<Verb::Search>(parse_ok({"search", ""}).verb).args, SearchArgs{});
  const Cli search = parse_ok({"search", "x", "--kind", "task", "--source", "a", "--limit", "007"});
  const auto s = alt<Verb::Search>(search.verb).args;
  EXPECT_EQ(s.kind, SearchKindChoice::Task);
  // Leading zeros are ignored and the number is read as decimal, so 007 gives 7.
  EXPECT_EQ(s.page.limit, 7u);

  // The cache can be cleared without naming anything, which leaves the arguments at their
  // defaults.
  EXPECT_EQ(alt<CacheVerb::Clear>(alt<Verb::Cache>(parse_ok({"cache", "clear"}).verb).verb).args,
            CacheClearArgs{});
  EXPECT_EQ(alt<LabelVerb::List>(alt<Verb::Label>(parse_ok({"label", "list"}).verb).verb).args,
            LabelListArgs{});
}

TEST(ParseCli, TemplateSourceIsAFileOrALoader) {
  const Cli file =
      parse_ok({"template", "variables", "t.md", "--search-path", "a", "--search-path", "b"});
  // With a file given, the loader stays unset, and the search paths keep their order.
  EXPECT_EQ(alt<TemplateVerb::Variables>(alt<Verb::Template>(file.verb).verb).args,
            (TemplateVariablesArgs{Path("t.md"), {Path("a"), Path("b")}, std::nullopt}));
  const Cli loader = parse_ok(
      {"template", "render", "--template-loader", "-", "--answers", "-", "--var", "title=--x"});
  // The mirror case: a loader and no file. The parser accepts a dash for both the loader and the
  // answers, and a variable value may begin with two dashes once it follows the equals sign.
  EXPECT_EQ(alt<TemplateVerb::Render>(alt<Verb::Template>(loader.verb).verb).args,
            (TemplateRenderArgs{std::nullopt, {}, Path("-"), Path("-"), {{"title", "--x"}}}));
}

}  // namespace
}  // namespace veltrax::cli
