/*
 * Builds the command tree of the `veltrax` program as plain data: nested Command values that carry
 * their arguments, groups, help texts and subcommands. Small factories return Arg lists, concat
 * joins them into the list a verb takes, and the verb builders hang the verbs under their levels
 * until build_cli_command returns the root by value. Arguments refer to each other by id string in
 * conflicts(), needs() and groups, so an id must be spelled alike wherever it is named. A verb
 * that takes create_body_args or template_source_args must also register the matching group,
 * kRendered or kTemplateSource. The groups and shared help strings are constants at namespace
 * scope, so the tree must be built after they have been initialised.
 */
#include <utility>
#include <vector>

#include "veltrax/cli/cli.hpp"
#include "veltrax/cli/values.hpp"
#include "veltrax/cli/vocabularies.hpp"

namespace veltrax::cli {

namespace {

using platform::cli::Arg;
using platform::cli::ArgGroup;
using platform::cli::Command;
using platform::cli::ValueParser;

using Args = std::vector<Arg>;

// Adapts a parse function to the one ValueParser type that arguments hold. F must be callable with
// a string_view and return a std::expected-like result: testable as a bool, with error() giving a
// string and `*` giving the value. The value's own type may differ from parser to parser, because
// it is moved into Parsed::value.
template <class F>
ValueParser custom(std::string name, F parse) {
  // The lambda captures `parse` by copy, since the ValueParser outlives this call and is run long
  // after the parameter is gone.
  return ValueParser::custom(
      std::move(name),
      [parse](std::string_view text) -> std::expected<ValueParser::Parsed, std::string> {
        auto value = parse(text);
        // The error text is handed on unchanged, so wording a refusal is the parse function's job.
        // This test must stay ahead of the dereference below, because `*value` on an expected that
        // holds an error is undefined behaviour.
        if (!value) return std::unexpected(std::move(value.error()));
        ValueParser::Parsed parsed;
        parsed.value = std::move(*value);
        return parsed;
      });
}

// Starts a verb with its texts and nothing else; callers add arguments, groups and subcommands to
// the returned value. A verb without extra documentation leaves long_about empty, as `task list`
// does.
Command command(std::string name, std::string about, std::string long_about = {}) {
  Command c;
  c.name = std::move(name);
  c.about = std::move(about);
  c.long_about = std::move(long_about);
  return c;
}

// Starts a level that groups verbs, such as `task` or `task comment`. It differs from command()
// only in demanding a subcommand, because the level's own name states no action to run.
Command verb_level(std::string name, std::string about, std::string long_about = {}) {
  Command c = command(std::move(name), std::move(about), std::move(long_about));
  c.subcommand_required = true;
  return c;
}

// The long help of a help text that is its whole documentation.
std::string closed(const std::string& help) {
  // Short helps are written without a final period because this adds it: "Resume from a token a
  // previous page reported" gains one here, and a text that already ended in one would show two.
  return help + ".";
}

// The long help of a help text followed by further paragraphs.
std::string closed(const std::string& help, const std::string& more) {
  // The period and blank line come after the short help only. `more` is appended as it stands, so
  // it has to bring its own final punctuation, and it may hold further paragraphs of its own.
  return help + ".\n\n" + more;
}

// Copies the short help, closed with a period, into the long help. It reads a.help at the moment
// of the call and overwrites a long help already set, so it belongs around an Arg whose help is
// final and that has no fuller text of its own.
Arg with_closed_long_help(Arg a) {
  a.long_help = closed(a.help);
  return a;
}

// Joins argument lists in the order given: {{a, b}, {c}} becomes a, b, c, and an empty list adds
// nothing. Duplicate ids are not removed, so two shared lists that define the same id, such as
// show_args and page_args with `explain`, must not be joined. Elements of an initializer_list are
// const, so the Args are copied rather than moved.
Args concat(std::initializer_list<Args> parts) {
  Args out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Gives "a template was named, in either way" one id. `answers` and `var` in create_body_args need
// `rendered`, which is this group and not an argument, so task create, project create and document
// create each register it beside those arguments. Initialisation is positional: name, members,
// then two flags in the order ArgGroup declares them.
const ArgGroup kRendered{"rendered", {"template", "template_loader"}, false, false};
// Treats FILE and --template-loader as one choice for the `template` verbs. Neither argument is
// marked required or conflicting in template_source_args, since either can stand in for the other,
// so the rule over the pair lives here. The first flag is true, unlike in kRendered, where a
// command may be given no template.
const ArgGroup kTemplateSource{"template_source", {"file", "template_loader"}, true, false};

// --- the global overrides ---------------------------------------------------

Args overrides_args() {
  // These sentences are held in locals because each is used twice, as the short help and as the
  // opening of the long help, and the two must not drift apart.
  const std::string set_help = "Set any setting: --set sources.work.config.root=/tmp/tasks";
  const std::string page_size_help = "How many items one page holds";
  const std::string progress_help =
      "Show the progress of long work on standard error, even when it is not a terminal";
  // Each entry is marked global, so these ids are shared with the verbs below the root and a
  // verb's own argument should not reuse one of them. Exclusive pairs are declared from one side
  // only: `output` names `json`, `interactive` names `no_interactive` and `progress` names
  // `no_progress`. Renaming an id on the second side therefore means changing the first side too.
  return {
      Arg::option("set", "PATH=VALUE", set_help)
          .repeatable()
          .global_arg()
          .with_long_help(
              closed(set_help,
                     "The path is the same dotted path a document uses and the same one "
                     "the `VELTRAX_` variables encode, so one name works at all three "
                     "layers.")),
      Arg::option("page_size", "N", page_size_help)
          .global_arg()
          .parsed_by(custom("page-size", parse_page_size))
          .with_long_help(
              closed(page_size_help,
                     "Refused at zero here rather than at load: this flag parses on every "
                     "verb, so a value only the configuration loader would have caught is "
                     "one the verbs that do not load a configuration would accept in "
                     "silence.")),
      Arg::option("default_sources", "NAMES", "Which sources answer when a command names none")
          .repeatable()
          .delimiter(',')
          .global_arg(),
      Arg::option("output", "FORMAT", "How output is rendered")
          .global_arg()
          .parsed_by(vocabulary<OutputFormat>())
          .conflicts("json"),
      Arg::flag("json", "Shorthand for --output json").global_arg(),
      Arg::flag("interactive",
                "Prompt for what a command was not given (the `interactive` setting's default)")
          .global_arg()
          .conflicts("no_interactive"),
      Arg::flag("no_interactive",
                "Never prompt: refuse what a command was not given instead. For scripts and "
                "automation")
          .global_arg(),
      Arg::flag("progress", progress_help)
          .global_arg()
          .conflicts("no_progress")
          .with_long_help(closed(
              progress_help,
              "A copy, `task list` and `project graph` show, on standard error, how many "
              "items are done of those planned and what is under way, redrawn in place at most "
              "four times a second once the work has run a second, and erased before the "
              "answer. Shown by default only when standard error is a terminal and the output "
              "is text; standard output is the same either way.")),
      Arg::flag("no_progress", "Never show the progress of long work").global_arg(),
  };
}

// --- shared query groups ----------------------------------------------------

Args selection_args() {
  // A list of one, so that it can be joined by concat. No default is set: leaving --source out has
  // its own meaning, the configured selection, and a default value would hide that the user named
  // nothing. task_copy declares its own `source` instead, because there it must conflict with the
  // ids.
  return {with_closed_long_help(
      Arg::option("source", "S",
                  "Address this source. Repeat for several; omit for the configured selection")
          .repeatable())};
}

// Filters shared by the list verbs. `things` is woven into the help texts, so "documents" gives
// "Drop documents carrying this label". `with_status` is false for documents, which have no status
// to filter on.
Args filter_args(const std::string& things, bool with_status) {
  Args out = {
      Arg::option("label", "L",
                  "Keep " + things + " carrying this label. Repeat to require several at once")
          .repeatable(),
      Arg::option("not_label", "L", "Drop " + things + " carrying this label. Repeat for several")
          .repeatable(),
  };
  // Status goes in between the label filters and the search filters. With it the list has five
  // arguments: label, not_label, status, search and fields; without it, four. The status help says
  // "items" whatever `things` holds, so a caller passing true should be one for which that word
  // fits.
  if (with_status) {
    out.push_back(
        Arg::option("status", "S", "Keep items in this status category. Repeat for several")
            .repeatable()
            .parsed_by(vocabulary<StatusCategory>()));
  }
  out.push_back(Arg::option("search", "TEXT", "Keep " + things + " matching this text"));
  // The id and the typed name differ here: code looks the value up as `fields`, while the user
  // writes --in. The default means a value is present even when --search was not given, so its
  // presence does not show that a search was asked for.
  out.push_back(Arg::option("fields", "FIELDS", "Which fields --search looks in")
                    .with_long("in")
                    .parsed_by(vocabulary<TextFieldsChoice>())
                    .default_to("both"));
  return out;
}

// Paging and reporting arguments for verbs that can return many rows. Verbs that show one item use
// show_args instead, which words `explain` and `allow_partial` for a single source and has no
// limit or token.
Args page_args() {
  const std::string limit_help =
      "How many items this page holds. Defaults to the `page_size` setting";
  // --limit has no default value, so its absence can be told from a typed number and the
  // `page_size` setting can apply. With a default such as 50 declared here, the setting could no
  // longer be seen to matter. The page token has no parser and is taken as opaque text.
  return {
      Arg::option("limit", "N", limit_help)
          .parsed_by(custom("count", parse_nonzero_count))
          .with_long_help(closed(limit_help,
                                 "It is read as a count that can never be zero, not as a number "
                                 "checked against a range afterwards: a page of no rows is not a "
                                 "page, and typing it should be refused where it was typed rather "
                                 "than carried inwards as a number some later layer has to "
                                 "remember to check.")),
      with_closed_long_help(
          Arg::option("page", "TOKEN", "Resume from a token a previous page reported")),
      Arg::flag("explain", "Report what each source was asked and what the engine did itself"),
      Arg::flag("allow_partial",
                "Accept an answer some sources could not contribute to, and exit 0"),
  };
}

// The id is required but has no value parser, so its `<source>:<native-id>` shape is not checked
// by this definition. Compare `origin` in task_list, which attaches parse_qualified_id_arg and so
// refuses a malformed id while the command line is parsed.
Arg qualified_id_arg() {
  return with_closed_long_help(
      Arg::positional("id", "ID", "The qualified id, `<source>:<native-id>`").required_arg());
}

// Base arguments of the show verbs for tasks, projects and documents. `explain` and
// `allow_partial` have the same ids as in page_args, so code reading them can treat both kinds of
// verb alike, but a verb may take only one of the two lists.
Args show_args() {
  return {
      qualified_id_arg(),
      Arg::flag("explain", "Report what the source was asked"),
      Arg::flag("allow_partial", "Accept an answer the source could not contribute to, and exit 0"),
  };
}

// Arguments of the `deps` verbs of tasks and projects. The inner braces make one Args out of the
// id and the direction, and page_args follows as the second list. The default `depends-on` is
// given as text, so it has to be a word that vocabulary<Direction> accepts.
Args dependency_args() {
  return concat({{qualified_id_arg(),
                  Arg::option("direction", "DIRECTION",
                              "Which way to walk. Reverse is emulated for a forward-only source")
                      .parsed_by(vocabulary<Direction>())
                      .default_to("depends-on")},
                 page_args()});
}

// --- shared write groups ----------------------------------------------------

Args expect_args() {
  // A one-element list shared by verbs that change something already stored: setting metadata, the
  // task field verbs, task update, task copy and the comment writes. VERSION is kept as text with
  // no parser, because it is a token that an earlier read reported and has no form defined here.
  // Task create, the render verbs and delete_command do not take it.
  return {with_closed_long_help(Arg::option(
      "expect", "VERSION",
      "The version of the task, as a read of it reported, that this write expects to find: the "
      "write takes the task's ids and current values from the source's local cache at that version "
      "or a later one, and sends only its mutations — one read first when the cache does not hold "
      "them. Not a precondition: a person's edit to a field this write sets is overwritten. Needs "
      "the source's `cache.enabled`"))};
}

// Three cases must stay apart: nothing given derives terms from all the private repositories the
// policy knows, --term-scope narrows that to the named ones, and --term-scope-empty derives none.
// The separate flag is needed because an empty list of repositories looks the same as an omitted
// option, which already means the widest scope. The conflict rules out asking for both.
Args term_scope_args() {
  return {
      Arg::option("term_scope", "REPOSITORY",
                  "Derive the public-boundary check's private terms only from this repository "
                  "(`host/owner/name`). Repeat for several; left out, the check derives them from "
                  "every private repository its policy knows of")
          .repeatable(),
      Arg::flag("term_scope_empty", "Derive no private terms at all").conflicts("term_scope"),
  };
}

// Arguments common to task, project and document copy; each verb puts its own way of choosing
// items in front. Only --to is required. A change here reaches all three verbs, so an argument
// that makes sense for one kind of item belongs in that verb's own list.
Args copy_args() {
  const std::string dry_run_help =
      "Perform every read, write nothing, and report what would have happened";
  const std::string no_link_help =
      "Write nothing at all to the source: no `veltrax.copies` link on any item copied";
  // The double opening brace is deliberate: the outer pair is concat's list of lists, and the
  // inner pair gathers the arguments written here into a single Args, so that term_scope_args can
  // follow as another.
  return concat(
      {{
           with_closed_long_help(Arg::option("to", "SOURCE",
                                             "The configured source to copy into. A source name, "
                                             "never a qualified id")
                                     .required_arg()),
           Arg::option("match_by", "KEY",
                       "Re-establish a lost correspondence by matching on `title` or on "
                       "a metadata key"),
           Arg::flag("recreate",
                     "Create a new destination item when a recorded origin names nothing "
                     "there"),
           Arg::flag("dry_run", dry_run_help)
               .with_long_help(closed(dry_run_help,
                                      "A dry run keeps no delivered task in step, so its "
                                      "`delivered` list is always empty — which says "
                                      "nothing about whether any delivered task would "
                                      "have moved.")),
           Arg::flag("no_link", no_link_help)
               .with_long_help(closed(no_link_help,
                                      "The next copy finds each counterpart by the "
                                      "destination's own `veltrax.origin` instead, and "
                                      "every item reports its link as `skipped`. A copy "
                                      "out of a hosted board into a folder of Markdown "
                                      "this way leaves the board exactly as it was.")),
       },
       term_scope_args()});
}

// Builds a whole `metadata` level with its single verb, `set`, for one kind of item. `what` is a
// singular noun placed in the help, so "project" gives "Set one key of one project's metadata, and
// nothing else about it".
Command metadata_level(const std::string& what, bool with_long_about) {
  const std::string about = "Set one key of one " + what + "'s metadata, and nothing else about it";
  // Only the task level passes true, since the added sentence is about the tasks a task delivers
  // and would mean nothing under `project` or `document`. An empty string leaves the level with
  // its short text alone.
  Command level =
      verb_level("metadata", about,
                 with_long_about
                     ? closed(about, "Metadata is not status: no task it delivers is re-evaluated.")
                     : std::string());
  const std::string set_about =
      "Set one metadata key to one JSON value, adding the key or replacing what it holds";
  const std::string value_help =
      "The value, as exactly one JSON value: `null`, `true`, `3`, `\"text\"`, `[…]` or `{…}`";
  // The sentence beginning "Every other key" is a promise to the user about what `set` leaves
  // alone, so it has to change together with the behaviour of the command that carries it out.
  Command set =
      command("set", set_about,
              closed(set_about,
                     "Every other key, and every other field of the record, is left as it "
                     "was; a key already holding the value is not written at all."));
  // Positionals are declared in the order they are typed: id, key, value. Keep that order when
  // adding one, because the user gives no names for them.
  set.args_from(
      concat({{with_closed_long_help(
                   Arg::positional("id", "ID", "The record's qualified id, `<source>:<native-id>`")
                       .required_arg()),
               with_closed_long_help(
                   Arg::positional("key", "KEY",
                                   "The key, `<namespace>.<name>`: two or more non-empty "
                                   "dot-separated segments, never in the `veltrax.` "
                                   "namespace")
                       .required_arg()),
               Arg::positional("value", "VALUE", value_help)
                   .required_arg()
                   .hyphen_values()
                   .with_long_help(
                       closed(value_help,
                              "Parsed strictly as JSON and never as YAML, so a bare word such as "
                              "`yes` or a date such as `2026-01-01` is refused rather than "
                              "silently given a type; quote a string."))},
              expect_args(),
              term_scope_args()}));
  // Moved in last, once its arguments are complete. After this line `set` is a moved-from object,
  // and arguments added to it would not reach the tree.
  level.subcommand(std::move(set));
  return level;
}

// --- item creation and rendering groups -------------------------------------

const std::string kRepositoryExample = "`github.com/acme/api`";

// A repeatable NAME=VALUE answer, used by the render and create verbs and by `template render`.
// hyphen_values lets an argument that begins with `-` be read as the option's value instead of
// another flag. Splitting name from value is left to parse_var_arg, so the three uses agree on the
// syntax. A caller that needs a condition chains it on the result, as create_body_args does with
// needs("rendered").
Arg var_arg(std::string help) {
  return Arg::option("var", "NAME=VALUE", std::move(help))
      .repeatable()
      .hyphen_values()
      .parsed_by(custom("var", parse_var_arg));
}

// An option whose value is read as a path. Some of the helps give `-` the meaning of standard
// input; nothing here treats it specially, so the code that opens the file has to recognise it.
Arg path_option(std::string id, std::string value_name, std::string help) {
  return Arg::option(std::move(id), std::move(value_name), std::move(help))
      .parsed_by(ValueParser::path());
}

// Has the same id and shape as qualified_id_arg and differs in its help, which speaks of "the
// item". A command takes one or the other, because both define `id`.
Arg item_id_arg() {
  return with_closed_long_help(
      Arg::positional("id", "ID", "The item's qualified id, `<source>:<native-id>`")
          .required_arg());
}

// The accepted file endings and the rule that the content must reference the image are stated in
// the help but not enforced by this definition, which accepts any path. Tasks and documents take
// this list for create and render; projects do not.
Args asset_args() {
  return {
      path_option("asset", "PATH",
                  "Store this image with it, under the file's base name, which its content "
                  "references as `![alt](./<name>)`. Repeat for several; each must end in .png, "
                  ".jpg, .jpeg, .gif or .webp, and be referenced")
          .repeatable()};
}

// One id wrapped in a list, the form args_from takes.
Args answers_args() {
  return {item_id_arg()};
}

// Regenerates an item that already records a template, which is why no template has to be named
// and `answers` and `var` carry no needs(), unlike their namesakes in create_body_args. Answers
// are layered: the stored base first, the answers file over it, then --var, while --unset drops an
// answer so that the variable falls back to its default. With base x=1, a file saying x=2 and
// --var x=3, the value is 3.
Args render_args() {
  // search_path conflicts with the loader document but does not need `template`: without
  // --template it applies to the template file the item recorded. Adding needs("template") here
  // would make that case impossible to type.
  return concat(
      {{
           item_id_arg(),
           path_option("template", "FILE",
                       "Render this template file rather than the one the item records")
               .conflicts("template_loader"),
           path_option("search_path", "DIR",
                       "Resolve the template's `extends`, `include` and `import` names in "
                       "this directory — the given template's, or the recorded file's. "
                       "Repeat for several")
               .repeatable()
               .conflicts("template_loader"),
           path_option("template_loader", "FILE",
                       "Render the template a loader document states, which a recorded "
                       "reference that is not a readable file requires; `-` reads standard "
                       "input"),
           path_option("answers", "FILE",
                       "Read answers from this YAML file, laid over the base; `-` reads "
                       "standard input"),
           var_arg("Answer one variable, over the answers file. Repeat for several"),
           Arg::option("unset", "NAME",
                       "Drop the answer this variable held, so it takes its default. Repeat "
                       "for several")
               .repeatable()
               .parsed_by(custom("variable-name", parse_variable_name_arg)),
           Arg::flag("dry_run", "Render and report, and write nothing"),
       },
       term_scope_args()});
}

// Render arguments for items that can hold images. project_render calls render_args directly, so
// --asset is not offered for projects.
Args item_render_args() {
  return concat({render_args(), asset_args()});
}

// The body has three exclusive origins: a template file, a loader document, or a finished file.
// Each of the three pairs is ruled out once, two of them on `template` and the third on
// `template_loader`. `answers` with `body_file` is refused without a rule of its own: answers need
// `rendered`, that group is met by a template or a loader, and both of those conflict with the
// body file.
Args create_body_args() {
  // A command that takes this list must also call group(kRendered), because needs("rendered")
  // names that group. A fourth way to render a body would have to be added to the group's members,
  // or --answers and --var would not count it as a template.
  return {
      path_option("template", "FILE",
                  "Render the body from this template file, recorded by its absolute path")
          .conflicts("template_loader")
          .conflicts("body_file"),
      path_option("search_path", "DIR",
                  "Resolve the template's `extends`, `include` and `import` names in this "
                  "directory. Repeat for several")
          .repeatable()
          .needs("template"),
      path_option("template_loader", "FILE",
                  "Render the body from the template a loader document states, recorded by its "
                  "`reference`; `-` reads standard input")
          .conflicts("body_file"),
      path_option("answers", "FILE",
                  "Read the template's answers from this YAML file; `-` reads standard input")
          .needs("rendered"),
      var_arg("Answer one template variable, over the answers file. Repeat for several")
          .needs("rendered"),
      path_option("body_file", "PATH",
                  "Read the body from this file, byte for byte, rather than rendering it"),
  };
}

// The destination of a create verb is a required positional, not the repeatable --source option of
// selection_args. Both use the id `source`, so the two cannot appear in one command.
Arg create_source_arg() {
  return with_closed_long_help(
      Arg::positional("source", "SOURCE", "The configured source to create it in").required_arg());
}

// No default is set, so leaving it out can be told apart from typing `public`. That matters to
// callers whose help gives omission its own meaning, as `sources route` does.
Arg classification_arg(std::string help) {
  return Arg::option("classification", "CLASSIFICATION", std::move(help))
      .parsed_by(vocabulary<Classification>());
}

// Shared by create_item_args and project_create so that the rule reads the same for each kind of
// item. It is passed by value and so copied; the constant itself stays intact for the next use.
const std::string kCreateClassificationHelp =
    "Who may read it: `public` or `private`. Its repositories and its project tighten it, and "
    "nothing loosens it — a project already private stays private";

// Writes a metadata pair when creating an item. The text is stored unparsed, so the split at `=`,
// the JSON check and the refusal of reserved keys named in the helps happen after parsing.
// hyphen_values matches the other options that carry free values. It shares the id `metadata` with
// metadata_filter_arg, which selects tasks instead of writing to them.
Arg metadata_pair_arg(std::string help) {
  return with_closed_long_help(
      Arg::option("metadata", "KEY=JSON", std::move(help)).repeatable().hyphen_values());
}

// Arguments shared by task create and document create, both of which file the new item under a
// required project. project_create builds its own list, because a project is not filed under
// another one and its labels and repositories have replacement rules to explain. Since
// create_body_args is included, a caller must register kRendered.
Args create_item_args() {
  return concat(
      {{
           create_source_arg(),
           Arg::option("project", "P",
                       "The project to file it under, by the source's own id (or qualified "
                       "with that source)")
               .required_arg(),
           Arg::option("title", "TITLE", "Its title").required_arg(),
           Arg::option("label", "L", "Give it this label. Repeat for several").repeatable(),
           with_closed_long_help(Arg::option("repository", "R",
                                             "A repository its work changes, as a normalized "
                                             "origin (" +
                                                 kRepositoryExample + "). Repeat for several")
                                     .repeatable()),
           metadata_pair_arg(
               "Set one caller-owned metadata key to one JSON value. Repeat for several; a "
               "key in the reserved `veltrax.` namespace is refused"),
           classification_arg(kCreateClassificationHelp),
       },
       term_scope_args(),
       create_body_args()});
}

// --- task ---------------------------------------------------------------------

Arg task_id_arg(bool with_long_help) {
  // Gives the `id` positional of the verbs that act on one task. The flag only decides whether the
  // long help repeats the short one: the comment verbs pass true, while status, priority, content
  // and update pass false and leave it unset.
  Arg a =
      Arg::positional("id", "ID", "The task's qualified id, `<source>:<native-id>`").required_arg();
  return with_long_help ? with_closed_long_help(std::move(a)) : a;
}

// `help` is the short text and `more` the paragraph that follows it in the long help. The listing
// and the copy describe different costs, so each supplies its own pair while the option name and
// the instant parser stay the same.
Arg commented_since_arg(std::string help, std::string more) {
  // `help` is copied and not moved because closed() reads it again two statements later; moving it
  // here would leave the long help built from an unspecified string.
  Arg a = Arg::option("commented_since", "RFC3339", help)
              .parsed_by(custom("instant", parse_instant_arg));
  a.long_help = closed(help, more);
  return a;
}

// Selects tasks by a metadata value. parse_metadata_filter_arg runs for each occurrence, so a
// malformed filter is refused before a source is asked. Callers add their own help and conflicts:
// task_list sets a long help on the result, and task_copy makes it conflict with `id`.
Arg metadata_filter_arg(std::string help) {
  return Arg::option("metadata", "KEY[/SEGMENT...]=VALUE", std::move(help))
      .repeatable()
      .parsed_by(custom("metadata-filter", parse_metadata_filter_arg));
}

// Combines the source selection, the general filters, the filters only tasks have, and paging. The
// lists are joined in that order, so a new task filter belongs in the third list and not in
// filter_args, which projects and documents use as well.
Command task_list() {
  const std::string project_help =
      "Keep tasks in this project, qualified (`work:PROJ-1`) or by native id";
  const std::string metadata_help =
      "Keep tasks holding this metadata value: `<KEY>[/<SEGMENT>…]=<VALUE>`. Repeat for several; a "
      "task is kept when it holds every one";
  Command c = command("list", "List tasks across the selected sources");
  // --members with --no-project cannot be given together although no rule names the pair:
  // `members` needs `project`, and `project` conflicts with `no_project`. The further condition
  // that the project id be qualified is in the help only, since the `project` option has no parser
  // that could tell the two forms apart.
  c.args_from(concat(
      {selection_args(),
       filter_args("items", true),
       {Arg::option("project", "P", project_help)
            .conflicts("no_project")
            .with_long_help(closed(project_help,
                                   "A qualified id names one project of one source, so it narrows "
                                   "the query to that source. A bare id is asked of every selected "
                                   "source.")),
        Arg::flag("no_project", "Keep only tasks belonging to no project at all"),
        Arg::flag("members",
                  "With a qualified --project, read the tasks of every member project it names in "
                  "other sources as well, each under its own source")
            .needs("project"),
        Arg::option(
            "priority", "PRIORITY",
            "Keep tasks with this priority. Repeat for several; a task matching any one is kept")
            .repeatable()
            .parsed_by(vocabulary<Priority>()),
        commented_since_arg(
            "Keep tasks with a comment created or last edited at or after this RFC 3339 "
            "instant, offset included (`2026-09-28T12:00:00Z`). A task with no "
            "comments is never kept",
            "A source that does not apply this itself has its comments read task by "
            "task."),
        metadata_filter_arg(metadata_help)
            .with_long_help(
                closed(metadata_help,
                       "`/` splits the top-level key — which may contain dots, such as "
                       "`orchestrator.follow-up` — from nested object keys under it, and "
                       "the first `=` splits that location from the value. The value "
                       "there must be a JSON string equal to VALUE, case-sensitively: "
                       "`--metadata orchestrator.follow-up/root_cause=stale-cache`.")),
        Arg::option("origin", "SOURCE:ID",
                    "Keep tasks copied from this item: those whose recorded copy origin is exactly "
                    "this qualified id, `<source>:<native-id>`")
            .parsed_by(custom("qualified-id", parse_qualified_id_arg))},
       page_args()}));
  return c;
}

// Extends the common show arguments with two that concern tasks: leaving out the comments, and
// answering from the local cache when it is recent enough.
Command task_show() {
  Command c = command("show", "Show one task by its qualified id, `<source>:<native-id>`");
  // VERSION has no parser here, as in expect_args, because it is an opaque token the caller got
  // from an earlier read. The two options serve different ends: `pin` lets a read be answered
  // without a request, while `expect` tells a write which version it builds on.
  c.args_from(
      concat({show_args(),
              {Arg::flag("no_comments", "Read the record without requesting its comments"),
               Arg::option("pin", "VERSION",
                           "A version of the task the caller already holds: answered from the "
                           "source's local cache, with no request, when it holds the task at "
                           "that version or a later one — which may predate a change nobody "
                           "has read yet — and from the source otherwise")}}));
  return c;
}

// Takes many ids at once, so show_args does not fit. `explain` and `allow_partial` are absent: one
// unreadable id is reported in its own detail, and the exit code already tells whether some detail
// failed.
Command task_show_many() {
  const std::string about =
      "Show several tasks by their qualified ids, each as `task show` reports it";
  Command c = command(
      "show-many", about,
      closed(
          about,
          "One detail per id, in the order given, and the ids may span sources. An id that cannot "
          "be "
          "read — no such task, a source nothing configures, comments a source refuses — says why "
          "in its own detail's `errors` and does not refuse the others; the command exits non-zero "
          "exactly when some detail carries an error. Each source is asked for its ids together, "
          "so "
          "a source that reads many items in one request answers in few."));
  // The id is `ids`, not the `id` of the single-item verbs, so code reading it asks for a list. It
  // is both `several` and required, so an empty request is refused at parse time.
  c.arg(Arg::positional(
            "ids", "ID",
            "The qualified ids, `<source>:<native-id>`, in the order their details are reported")
            .several()
            .required_arg());
  c.arg(Arg::flag("no_comments", "Read each record without requesting its comments"));
  // With several tasks in one call a bare version would not say which task it belongs to, so the
  // value names both, as in `work:T-1=<VERSION>`. The pair is kept as text and is not split or
  // matched against `ids` here.
  c.arg(Arg::option(
            "pin", "ID=VERSION",
            "Pin one task's read to a version the caller holds, `<ID>=<VERSION>`, as `task show "
            "--pin` does. Repeat for several")
            .repeatable());
  return c;
}

// Tasks are chosen in one of two ways, by listing ids or by narrowing. Its narrowing options are
// declared here and not taken from selection_args and filter_args, because each has to exclude the
// ids.
Command task_copy() {
  const std::string comments_help =
      "Keep the destination's copies of each task's comments in step with the source's";
  const std::string create_help =
      "Create each task at the destination without looking for a counterpart first";
  const std::string about =
      "Copy tasks into another configured source, by qualified id or by the narrowing `task list` "
      "takes";
  Command c = command("copy", about,
                      closed(about,
                             "Of that narrowing it takes --source, --commented-since and "
                             "--metadata; it has no --status, --label or other filter of `task "
                             "list`."));
  // `source`, `commented_since` and `metadata` each conflict with `id`, so `work:T-1 --metadata
  // k=v` is refused and not read as a filter over the listed ids. A narrowing option added later
  // needs the same conflict. `id` is not marked required, since a copy by narrowing names none;
  // document copy has no narrowing and does require ids.
  c.args_from(concat(
      {{Arg::positional(
            "id", "ID",
            "The qualified ids to copy, `<source>:<native-id>` — or none, and the narrowing "
            "below names the tasks instead")
            .several(),
        Arg::option("source", "S",
                    "Copy tasks of this source. Repeat for several; with another narrowing and no "
                    "`--source`, the configured selection")
            .repeatable()
            .conflicts("id"),
        commented_since_arg(
            "Copy tasks with a comment created or last edited at or after this RFC 3339 "
            "instant, as `task list --commented-since` keeps them",
            "Confirmed from the comments the copy reads anyway, so no task's comments "
            "are read twice; a task unchanged since it was last copied with its "
            "comments is confirmed from the destination's copies of them.")
            .conflicts("id"),
        metadata_filter_arg(
            "Copy tasks holding this metadata value, `<KEY>[/<SEGMENT>…]=<VALUE>`, as "
            "`task list --metadata` keeps them. Repeat for several")
            .conflicts("id"),
        Arg::flag("comments", comments_help)
            .with_long_help(closed(
                comments_help,
                "Adds a copy of each source comment the destination holds none of, edits a copy "
                "whose "
                "origin comment changed and deletes one whose origin comment is gone. A comment "
                "written at the destination is never edited or deleted, and a comment that is "
                "itself "
                "a copy of one of the destination's own is never sent back. Each copied comment "
                "records where it came from as its `origin`. Without this flag a copy writes no "
                "comment, and reads one only to confirm the matches of a --commented-since "
                "query.")),
        Arg::flag("create", create_help)
            .with_long_help(closed(
                create_help,
                "You assert the destination holds none — typically because you have just asked it "
                "yourself — so the copy sends no origin lookup at all. That is sound because the "
                "lookup is GitHub's search index and board filter, which lag a fresh write by the "
                "same amount whoever asks: repeating your own query here could find nothing yours "
                "did "
                "not. Refused beside --match-by and --recreate, which are ways of looking, and for "
                "a "
                "task whose own link or origin already names an item at the destination."))},
       expect_args(),
       copy_args()}));
  return c;
}

// A level inside the `task` level with four verbs: add, list, edit and delete. Those that write
// take expect_args, and those that send a body also take term_scope_args.
Command task_comment() {
  const std::string about = "Add, list, edit and delete one task's comments";
  Command level = verb_level(
      "comment", about,
      closed(
          about,
          "A copy without --comments writes no comment at either end, and reads one only to "
          "confirm "
          "the matches of a --commented-since query; with it, it keeps the destination's copies of "
          "the source's comments in step."));
  // Built once and copied into `edit` and `delete`, so both accept exactly the same ids. It must
  // stay a separate positional after the task id: the first names the task and the second one
  // comment on it.
  const Arg comment_id =
      Arg::positional("comment_id", "COMMENT-ID",
                      "The comment's own id, exactly as `list` or `add` reported it")
          .required_arg()
          .parsed_by(custom("native-id", parse_native_id_arg));

  Command add = command(
      "add", "Add a comment to a task. The body comes from --body-file, or from standard input");
  // --body-file is optional because leaving it out selects standard input. Contrast `task content
  // set`, where the file is required and there is no such fallback.
  add.args_from(concat(
      {{task_id_arg(true),
        path_option("body_file", "PATH",
                    "Read the body from this file rather than from standard input, byte "
                    "for byte"),
        with_closed_long_help(Arg::option(
            "author", "NAME",
            "Who wrote it. A source that records the author itself refuses this, saying why"))},
       expect_args(),
       term_scope_args()}));

  // A read, so it takes neither an expected version nor a term scope. The pin has the same meaning
  // as in `task show`.
  Command list = command("list", "List a task's comments, oldest first");
  list.arg(task_id_arg(true));
  list.arg(with_closed_long_help(Arg::option(
      "pin", "VERSION",
      "A version of the task the caller already holds, as `task show --pin` takes one")));

  // Replaces a body, so it needs both positionals and the same body arguments as `add`. It has no
  // --author, as an edit changes the text and not who wrote it.
  Command edit = command(
      "edit",
      "Replace one comment's body. The body comes from --body-file, or from standard input");
  edit.args_from(concat({{task_id_arg(true), comment_id,
                          path_option("body_file", "PATH",
                                      "Read the new body from this file rather than from standard "
                                      "input, byte for byte")},
                         expect_args(),
                         term_scope_args()}));

  // The variable is called `del` because `delete` is a C++ keyword; the command name is a string
  // and is not affected. There is no term scope here, since a deletion sends no new text to check.
  Command del = command("delete", "Delete one comment from a task");
  del.args_from(concat({{task_id_arg(true), comment_id}, expect_args()}));

  // Each verb is moved in as its last use. The chaining works because subcommand() can be called
  // again on its own result, and the verbs are added in the order they are written.
  level.subcommand(std::move(add))
      .subcommand(std::move(list))
      .subcommand(std::move(edit))
      .subcommand(std::move(del));
  return level;
}

// Shape shared by `status`, `priority` and `content`: a level with a single `set` verb. `more` has
// to end with its own period, and it states what the change means for the tasks that are
// delivered, which is where the three levels differ.
Command one_field_level(std::string name, std::string about, std::string more, Command set) {
  // `about` is passed by copy because closed(about, more) reads it in the same call. The order in
  // which function arguments are evaluated is unspecified, so moving it could empty the string
  // before closed() sees it.
  Command level = verb_level(std::move(name), about, closed(about, more));
  level.subcommand(std::move(set));
  return level;
}

// The category is checked against vocabulary<StatusCategory> while parsing, as it is in
// task_update and in the list filter, so one set of words is accepted throughout. The long text
// says that delivered tasks follow a status change, which `priority` and `content` do not cause.
Command task_status() {
  Command set = command("set", "Set one task's status to a category, and nothing else about it");
  set.args_from(concat(
      {{task_id_arg(false), Arg::positional("category", "CATEGORY", "The status category to set")
                                .required_arg()
                                .parsed_by(vocabulary<StatusCategory>())},
       expect_args(),
       term_scope_args()}));
  return one_field_level(
      "status", "Set one task's status, and nothing else about it",
      "Every task it delivers is kept in step with it afterwards, and each is reported.",
      std::move(set));
}

// Clearing is done with the value `none` in the same positional and not with a separate flag, so
// PRIORITY can stay required and a forgotten value is not mistaken for a wish to clear.
Command task_priority() {
  Command set =
      command("set", "Set one task's priority, and nothing else about it; `none` clears it");
  set.args_from(
      concat({{task_id_arg(false), Arg::positional("priority", "PRIORITY", "The priority to set")
                                       .required_arg()
                                       .parsed_by(vocabulary<Priority>())},
              expect_args(),
              term_scope_args()}));
  return one_field_level("priority", "Set one task's priority, and nothing else about it",
                         "Priority is not status: no task it delivers is re-evaluated.",
                         std::move(set));
}

// Replaces the content with a file's bytes. The path is an option but marked required, so an
// invocation without --file is refused and does not wait on standard input as the comment verbs
// do.
Command task_content() {
  const std::string set_about =
      "Replace one task's content with a file's bytes, and nothing else about it";
  Command set =
      command("set", set_about,
              closed(set_about,
                     "Status, priority, metadata, labels, repositories and dependencies are "
                     "left as they were. There is no compare-and-set: the file's bytes "
                     "replace whatever the task holds."));
  // --expect is offered here, although the help says that there is no compare-and-set: it names
  // the version whose ids and values the write builds on and does not make the write fail on a
  // newer edit.
  set.args_from(
      concat({{task_id_arg(false),
               path_option("file", "PATH", "Read the new content from this file, byte for byte")
                   .required_arg()},
              expect_args(),
              term_scope_args()}));
  return one_field_level("content", "Replace one task's content, and nothing else about it",
                         "Content is not status: no task it delivers is re-evaluated.",
                         std::move(set));
}

// Changes several fields in one write. No field option is required, because an omitted field means
// "leave it as it is"; for the same reason none of them has a default, which would turn silence
// into a write.
Command task_update() {
  const std::string about = "Update one task: every field named, and nothing else";
  Command c = command(
      "update", about,
      closed(
          about,
          "A field already holding the value named is not written, and an update in which nothing "
          "differs writes nothing at all. Naming a status or a list of tasks it delivers keeps "
          "every "
          "task it delivers in step with it afterwards, and each is reported; naming neither "
          "re-evaluates nothing."));
  // The lists need three states, so each has a pair of options. For `delivers`: nothing given
  // keeps the list, `--delivers a --delivers b` replaces it with exactly a and b, and
  // --no-delivers replaces it with an empty one. Without the flag an empty list could not be told
  // from an omitted option. `status_name` needs `status`, since the word only refines a category.
  c.args_from(concat(
      {{task_id_arg(false), Arg::option("title", "TITLE", "Its title"),
        path_option("body_file", "PATH", "Replace its content with this file's bytes"),
        Arg::option("status", "CATEGORY", "Its status category")
            .parsed_by(vocabulary<StatusCategory>()),
        Arg::option(
            "status_name", "NAME",
            "The status's own word, where the source keeps one — a folder of Markdown writes it "
            "as it is, and a source mapping statuses by category writes the category's option. "
            "The category's own word when left out")
            .needs("status"),
        Arg::option("priority", "PRIORITY", "Its priority; `none` clears it")
            .parsed_by(vocabulary<Priority>()),
        Arg::option(
            "metadata", "KEY=JSON",
            "Set one caller-owned metadata key to one JSON value. Repeat for several; every "
            "other key is kept")
            .repeatable()
            .hyphen_values(),
        Arg::option(
            "remove_metadata", "KEY",
            "Remove one caller-owned metadata key. Repeat for several; a key the task does not "
            "hold is no write")
            .repeatable(),
        Arg::option(
            "delivers", "ID",
            "A task it delivers, qualified. Repeat for several; together they replace the list")
            .repeatable()
            .conflicts("no_delivers"),
        Arg::flag("no_delivers", "Replace the list of tasks it delivers with none"),
        Arg::option(
            "depends_on", "ID",
            "A task it depends on, qualified. Repeat for several; together they replace its "
            "dependencies")
            .repeatable()
            .conflicts("no_depends_on"),
        Arg::flag("no_depends_on", "Replace its dependencies with none")},
       expect_args(),
       term_scope_args()}));
  // Fields a task holds that no update writes: what does, not the nearest
  // spelling of another option.
  c.not_taken = {
      {"label",
       "a task's labels are not set by `task update`: `veltrax task create --label <L>` gives a "
       "new task its labels, and `veltrax task copy` carries them into its counterpart; change an "
       "existing task's labels in its source itself"},
      {"project",
       "a task's project is not set by `task update`: `veltrax task create --project <P>` files a "
       "new task under one; move an existing task in its source itself"},
      {"repository",
       "a task's repositories are not set by `task update`: `veltrax task create --repository "
       "<R>` gives a new task its repositories; change an existing task's in its source itself"}};
  return c;
}

// Uses the shared create arguments and adds status, the two task relations and assets. The
// relations have no clearing flags like those of task_update, because a new task starts with
// nothing to clear.
Command task_create() {
  const std::string about =
      "Create a task in one source, its body rendered from a template or given as it is";
  Command c = command(
      "create", about,
      closed(
          about,
          "Rendered from a template, it records where it came from under the reserved "
          "`veltrax.template` metadata key, and a source that keeps an authoring file (local-md) "
          "stores the answers beside it for a later `task render`. An image its body references as "
          "`![alt](./<name>)` is stored with it from --asset."));
  c.args_from(concat(
      {create_item_args(),
       {Arg::option("status", "CATEGORY", "Its status category; `todo` when none is given")
            .parsed_by(vocabulary<StatusCategory>()),
        Arg::option("depends_on", "ID",
                    "A task it depends on, qualified (`work:T-1`). Repeat for several")
            .repeatable(),
        Arg::option(
            "delivers", "ID",
            "A task it delivers, qualified. Repeat for several; each is kept in step with it")
            .repeatable()},
       asset_args()}));
  // Required by the needs("rendered") rules that arrive through create_item_args.
  c.group(kRendered);
  // Maps an option id that this verb does not have to a message naming the command that does the
  // job. Each pair is the id first and the text second, as in task_update. The id is written
  // without dashes, like the ids of real arguments.
  c.not_taken = {{"priority",
                  "a task is created without a priority; once it exists, `veltrax task priority "
                  "set <ID> <PRIORITY>` sets one"}};
  return c;
}

// Renders again from the recorded template unless another is named. Everything it accepts comes
// from item_render_args, so its options stay equal to those of document render.
Command task_render() {
  const std::string about =
      "Regenerate one task's content from its template in place, and nothing else about it";
  Command c =
      command("render", about,
              closed(about,
                     "The answers start from the ones stored beside it when they are in step "
                     "with its provenance; --var, --answers and --unset are laid over them. It "
                     "keeps every stored image asset the new content still references, --asset "
                     "replacing one by name."));
  c.args_from(item_render_args());
  return c;
}

// Makes the `answers` verb for a task, project or document. `what` is a singular noun that
// completes the sentence, as in "stored beside one task".
Command answers_command(const std::string& what) {
  Command c = command("answers", "Print the template answers stored beside one " + what);
  c.args_from(answers_args());
  return c;
}

// `task delete`, `project delete` and `document delete`: `plural` names
// the items in help texts.
Command delete_command(const std::string& what, const std::string& plural) {
  // Both nouns are needed because the short text speaks of the plural and the long text of one
  // item: ("task", "tasks") gives "Delete tasks from their sources" and "A task another item
  // depends on".
  const std::string about = "Delete " + plural + " from their sources, by qualified id";
  Command c = command(
      "delete", about,
      closed(about,
             "At a terminal it asks first, showing each id and title; without one it deletes "
             "only with --yes. A " +
                 what +
                 " another item depends on, delivers or is filed under is refused, naming "
                 "them, unless --force is given too. Every id is read and checked before "
                 "anything is deleted. A copy whose counterpart was deleted writes it again "
                 "only with `copy --recreate`."));
  // --yes and --force are separate on purpose: the first answers the question asked at a terminal,
  // and the second accepts that references will be left dangling. A script deleting an item that
  // others depend on has to give both. Ids are required and may be several, so there is no form
  // that deletes without naming anything.
  c.args_from({
      with_closed_long_help(
          Arg::positional("id", "ID", "The qualified ids to delete, `<source>:<native-id>`")
              .several()
              .required_arg()),
      Arg::flag("yes", "Delete without asking: the answer a script gives"),
      Arg::flag("force",
                "Delete even what other items depend on, deliver or are filed under; their "
                "references are left naming an item that is gone"),
      Arg::flag("dry_run", "Say what would be deleted, and delete nothing"),
      Arg::flag("with_issue",
                "On a GitHub board, delete the issue behind each item, not only its place on "
                "the board (needs admin rights on the repository)"),
  });
  return c;
}

// Assembles the `task` level. Most verbs have a builder of their own; `deps` is short enough to be
// made here. A new task verb has to be added to this chain to become reachable.
Command task_command() {
  Command c = verb_level("task", "List, show and walk tasks");
  Command deps = command("deps", "Walk one task's dependency edges");
  deps.args_from(dependency_args());
  // metadata_level gets true here and false for projects and documents, because only tasks deliver
  // other tasks.
  c.subcommand(task_list())
      .subcommand(task_show())
      .subcommand(task_show_many())
      .subcommand(std::move(deps))
      .subcommand(task_copy())
      .subcommand(task_comment())
      .subcommand(task_status())
      .subcommand(task_priority())
      .subcommand(task_content())
      .subcommand(metadata_level("task", true))
      .subcommand(task_update())
      .subcommand(task_create())
      .subcommand(task_render())
      .subcommand(answers_command("task"))
      .subcommand(delete_command("task", "tasks"));
  return c;
}

// --- project ------------------------------------------------------------------

const char* const kGraphAfterHelp =
    R"HELP(The graph:
  Every task of the project is drawn, across every page its source answers, with each
  dependency a project task has on another task. A task's rank is 0 when it depends on no
  task of the project, and otherwise one more than the highest rank among its prerequisites
  in the project; tasks outside the project have no rank. The number of ranks is one more
  than the highest rank, or 0 for a project with no tasks, and the widest rank is the most
  project tasks sharing one rank.

Direction:
  auto (the default) lays the graph out left to right (lr) when the widest rank holds more
  tasks than there are ranks, and top-down (td) otherwise; td and lr are taken as given.

Mermaid form (the default), UTF-8, every line ending in a newline:
  1. `flowchart TD` or `flowchart LR`, after auto is resolved.
  2. One line `  n<k>["<label>"]` per task of the project, in topological order: each
     after every task of the project it depends on, ties broken by title and then by
     qualified id, each compared byte by byte. <k> counts from 1 in that order.
  3. One line `  x<k>["<label> (<qualified id>)"]:::external` per task outside the
     project that a project task depends on, ordered by title and then qualified id, <k>
     counting from 1. The qualified id there is escaped as a label is.
  4. One line `  <prerequisite> --> <dependent>` per dependency, so an arrow points from the
     task depended on to the task that depends on it, ordered by the prerequisite's position
     and then the dependent's, every n node before every x node.
  5. Last, only when an x node was printed: `  classDef external stroke-dasharray: 5 5`.
  A project with no tasks prints the first line alone, which auto makes `flowchart TD`.

Grouped (--group-by <KEY>):
  A project task's group is the value its metadata holds under KEY when that is a non-empty
  JSON string. A task without the key, or holding null or "" under it, has no group; any
  other value is refused, naming the task's qualified id and the key, with nothing on
  standard output. A task outside the project never has a group. Groups are ordered by the
  position of their first member and numbered g<j> from 1 in that order. Grouping changes
  no rank, no direction, no node number and no edge order. The Mermaid lines are
  rearranged:
  1. The first line, as above.
  2. For each group in order: `  subgraph g<j>["<label of the group's value>"]`; each
     member's node line indented by four spaces, in <k> order; each edge whose two ends are
     both members of this group, indented by four spaces, in edge order; then `  end`.
  3. The node line of each project task with no group, in <k> order.
  4. The x node lines.
  5. Every remaining edge, in edge order.
  6. The classDef line, as above.

Labels:
  A task's label is its title with each line break (\r\n, \n or \r) written as one space;
  then, in this order, # is written #35;, " is written #quot;, < is written #lt; and > is
  written #gt;. Nothing else is altered. A group's label is its value escaped the same way,
  and the qualified id in an x line is escaped the same way too.

JSON form (--format json): one document and a newline, describing exactly the graph the
Mermaid form draws, and the form to read when a program has to know which task a node is:
  {
    "schema_version": 1,
    "project": "<qualified project id>",
    "direction": "td" | "lr",
    "group_by": "<the --group-by key>" | null,
    "nodes": [
      {"key": "n1", "id": "<qualified task id>", "title": "<the title, unescaped>",
       "external": false, "group": "<the task's group>" | null}
    ],
    "edges": [
      {"from": "<qualified id of the prerequisite>", "to": "<qualified id of the dependent>"}
    ]
  }
  direction is the resolved direction, never auto. nodes holds every n node and then every
  x node, in the Mermaid form's order; key is the Mermaid node id, external is true exactly
  for the x nodes, and group is null for a task with no group, for every external task, and
  for every task without --group-by. edges follows the Mermaid form's edge order.

Determinism:
  The output is a function of the project's task titles, their dependency edges, the
  qualified ids of the tasks outside it, the direction and, grouped, the key and each
  task's value under it. Two calls over an unchanged project print the same bytes.

Failure:
  An id naming no project, a source that cannot answer a read, a dependency naming a task
  its source does not hold, and tasks that depend on each other in a cycle each exit
  non-zero with nothing on standard output and the problem on standard error; a graph is
  never printed in part.
)HELP";

// Builds `project graph`. Its after-help sets out the output exactly, including node numbering,
// ordering, escaping and the JSON keys, so a change to what the command prints has to be made in
// kGraphAfterHelp as well.
Command project_graph() {
  const std::string about =
      "Print one project's tasks and their dependency edges as Mermaid flowchart text, or as the "
      "JSON document that describes the same graph";
  Command c =
      command("graph", about,
              closed(about, "It draws nothing itself: hand the text to whatever renders Mermaid."));
  // Placed after the long help and not inside it, so the format description follows the list of
  // arguments. The text is a raw string literal and its line breaks and indentation appear as
  // written.
  c.after_long_help = kGraphAfterHelp;
  c.arg(Arg::positional("id", "ID", "The project's qualified id, `<source>:<native-id>`")
            .required_arg());
  // The default is given as text and has to be a word vocabulary<GraphFormat> accepts. This
  // --format is separate from the global --output, which is why it has its own vocabulary.
  c.arg(Arg::option("format", "FORMAT", "Which form to print")
            .parsed_by(vocabulary<GraphFormat>())
            .default_to("mermaid"));
  // By the rule in the after-help, `auto` compares the widest rank with the number of ranks. Three
  // independent tasks share one rank, 3 > 1, so the graph runs left to right. A chain of three has
  // ranks 0, 1 and 2 with one task each, 1 is not more than 3, so it runs top-down. An empty
  // project compares 0 with 0 and is top-down too.
  c.arg(Arg::option("direction", "DIRECTION", "Which way to lay the graph out")
            .parsed_by(vocabulary<GraphDirectionChoice>())
            .default_to("auto"));
  // No default: leaving it out means an ungrouped graph, which the JSON form reports as a null
  // `group_by`. The key is checked by parse_group_key_arg before the project is read.
  c.arg(Arg::option(
            "group_by", "KEY",
            "Group the project's tasks by the non-empty string each holds under this metadata key")
            .parsed_by(custom("group-key", parse_group_key_arg)));
  return c;
}

// Copies one project, so the id is a single required positional, unlike the id lists of task copy
// and document copy.
Command project_copy() {
  Command c =
      command("copy", "Copy one project, and the tasks in it, into another configured source");
  // Which tasks go along has three cases: with neither option all of the project's tasks are
  // copied, with --no-tasks none, and with --member only those named. `member` and `comments` both
  // conflict with `no_tasks`, as they describe tasks that would not be copied at all. expect_args
  // is not joined in, since a version belongs to one task.
  c.args_from(concat(
      {{with_closed_long_help(
            Arg::positional("id", "ID", "The qualified id to copy, `<source>:<native-id>`")
                .required_arg()),
        Arg::flag("no_tasks", "Copy the project alone, leaving the tasks in it where they are"),
        with_closed_long_help(
            Arg::option("member", "TASK-ID",
                        "Copy the project and exactly this task of it, "
                        "`<source>:<native-id>`; repeat it to name more. A task not "
                        "named is not read at the destination, not written and not "
                        "reported, and nothing is reported orphaned")
                .repeatable()
                .conflicts("no_tasks")),
        Arg::flag("comments",
                  "Keep the destination's copies of each copied task's comments in step with the "
                  "source's, as `task copy --comments` does")
            .conflicts("no_tasks")},
       copy_args()}));
  return c;
}

// Creates or replaces, depending on whether the source already holds the given id. Here --id is
// required, whereas document create leaves it optional, so a project is never created by this verb
// under an id the caller did not choose.
Command project_create() {
  const std::string about =
      "Create — or, with --id naming one it holds, replace — a project, its description rendered "
      "from "
      "a template or given as it is";
  Command c = command(
      "create", about,
      closed(
          about,
          "Rendered from a template, it records where it came from under the reserved "
          "`veltrax.template` metadata key, and a source that keeps an authoring file (local-md) "
          "stores the answers beside it for a later `project render`. Replacing a project replaces "
          "its content, answers and provenance whole, and keeps its metadata, status, labels and "
          "repositories but for what is named here."));
  c.args_from(concat(
      {{create_source_arg(),
        Arg::option("id", "NATIVE-ID",
                    "Write it under this id: a project the source holds by it is replaced, and "
                    "otherwise one is created under it")
            .required_arg()
            .parsed_by(custom("native-id", parse_native_id_arg)),
        Arg::option("title", "TITLE", "Its title").required_arg(),
        Arg::option(
            "status", "CATEGORY",
            "Its status category: `todo` for a new project when none is given, and the status "
            "it holds for one being replaced")
            .parsed_by(vocabulary<StatusCategory>()),
        Arg::option(
            "label", "L",
            "Give it this label. Repeat for several; given, they replace the labels a project "
            "being replaced holds")
            .repeatable(),
        with_closed_long_help(Arg::option("repository", "R",
                                          "A repository it concerns, as a normalized origin (" +
                                              kRepositoryExample +
                                              "). Repeat for several; given, they replace the "
                                              "repositories a project being replaced holds")
                                  .repeatable()),
        metadata_pair_arg(
            "Set one caller-owned metadata key to one JSON value. Repeat for several; a key "
            "in the reserved `veltrax.` namespace is refused, and every other key a project "
            "being replaced holds is kept"),
        classification_arg(kCreateClassificationHelp)},
       term_scope_args(),
       create_body_args()}));
  // Required because create_body_args is joined in directly above, and its `answers` and `var`
  // refer to this group.
  c.group(kRendered);
  return c;
}

// Takes render_args without assets, which is the one difference in arguments from task render and
// document render.
Command project_render() {
  const std::string about =
      "Regenerate one project's description from its template in place, and nothing else about it";
  Command c =
      command("render", about,
              closed(about,
                     "The answers start from the ones stored beside it when they are in step "
                     "with its provenance; --var, --answers and --unset are laid over them."));
  c.args_from(render_args());
  return c;
}

// Assembles the `project` level. The list, show and deps verbs consist of shared argument lists
// only, so they are made here, while the longer verbs have their own builders.
Command project_command() {
  Command c = verb_level("project", "List, show and walk projects");
  Command list = command("list", "List projects across the selected sources");
  // Uses the same filters as the task list but none of the task-specific ones, such as priority,
  // comment time, metadata or project.
  list.args_from(concat({selection_args(), filter_args("items", true), page_args()}));
  Command show = command("show", "Show one project by its qualified id, `<source>:<native-id>`");
  show.args_from(show_args());
  Command deps = command("deps", "Walk one project's dependency edges");
  deps.args_from(dependency_args());
  c.subcommand(std::move(list))
      .subcommand(std::move(show))
      .subcommand(std::move(deps))
      .subcommand(project_graph())
      .subcommand(project_copy())
      .subcommand(metadata_level("project", false))
      .subcommand(project_create())
      .subcommand(project_render())
      .subcommand(answers_command("project"))
      .subcommand(delete_command("project", "projects"));
  return c;
}

// --- document -------------------------------------------------------------------

Command document_command() {
  // Assembles the `document` level. The long text explains the gaps to the user, and the code
  // keeps to it: filter_args gets false for the status, and no `deps` verb is added below.
  Command c =
      verb_level("document", "List, show and copy documents",
                 closed("List, show and copy documents",
                        "A document is not work: it has no status and takes part in no "
                        "dependency graph, so this group carries no `--status` filter and no "
                        "`deps` verb."));
  const std::string project_help =
      "Keep documents in this project, qualified (`work:PROJ-1`) or by native id";
  Command list = command("list", "List documents across the selected sources");
  // The project filter repeats the pair used in task_list, but without --members, which reads the
  // tasks of member projects and has no counterpart for documents.
  list.args_from(
      concat({selection_args(),
              filter_args("documents", false),
              {Arg::option("project", "P", project_help)
                   .conflicts("no_project")
                   .with_long_help(closed(project_help,
                                          "A qualified id names one project of one source, "
                                          "so it narrows the query to that source. A bare id "
                                          "is asked of every selected source.")),
               Arg::flag("no_project", "Keep only documents belonging to no project at all")},
              page_args()}));

  Command show = command("show", "Show one document by its qualified id, `<source>:<native-id>`");
  show.args_from(show_args());

  Command copy = command("copy", "Copy documents into another configured source, by qualified id");
  // Ids are required here because this verb offers no narrowing that could name the documents
  // instead.
  copy.args_from(
      concat({{with_closed_long_help(
                  Arg::positional("id", "ID", "The qualified ids to copy, `<source>:<native-id>`")
                      .several()
                      .required_arg())},
              copy_args()}));

  const std::string create_about =
      "Create — or, with --id naming one it holds, replace — a project document, its body rendered "
      "from a template or given as it is";
  Command create =
      command("create", create_about,
              closed(create_about,
                     "An image its body references as `![alt](./<name>)` is stored with it "
                     "from --asset; a document replaced holds exactly the assets this "
                     "names."));
  // `id` can be an option here because create_item_args defines no argument with that id. It is
  // optional: with it a document held under that id is replaced, and without it a new one is
  // created.
  create.args_from(
      concat({create_item_args(),
              {Arg::option("id", "DOC",
                           "Write it under this id: a document the source holds by it is "
                           "replaced, and otherwise one is created under it")
                   .parsed_by(custom("native-id", parse_native_id_arg))},
              asset_args()}));
  // Needed for the same reason as in task_create: create_item_args brings in options that depend
  // on the `rendered` group.
  create.group(kRendered);

  const std::string render_about =
      "Regenerate one document's content from its template in place, and nothing else about it";
  Command render =
      command("render", render_about,
              closed(render_about,
                     "It keeps every stored image asset the new content still references, "
                     "--asset replacing one by name."));
  // The same list as task render, so both kinds accept new images and keep the stored ones the new
  // content still references.
  render.args_from(item_render_args());

  // The document level has no status, priority or content verbs; its content changes through
  // `create` with an id or through `render`.
  c.subcommand(std::move(list))
      .subcommand(std::move(show))
      .subcommand(std::move(copy))
      .subcommand(metadata_level("document", false))
      .subcommand(std::move(create))
      .subcommand(std::move(render))
      .subcommand(answers_command("document"))
      .subcommand(delete_command("document", "documents"));
  return c;
}

// --- configuration, sources, plug-in serving ------------------------------------

Command plugin_serve_command() {
  // Serves one built-in source to a host process over standard input and output. The kind is
  // checked by parse_builtin_plugin_kind during parsing, so an unknown one is refused before the
  // protocol starts.
  Command c = command("plugin-serve", "Host one compiled-in source over the stdio plugin protocol");
  // Marked hidden because it is meant to be started by another program and not typed by a user; it
  // still parses like any other verb.
  c.hidden = true;
  c.arg(Arg::positional("source", "SOURCE", "The compiled-in plugin kind to host")
            .required_arg()
            .parsed_by(custom("plugin-kind", parse_builtin_plugin_kind)));
  return c;
}

// Two verbs: `show`, which takes no arguments of its own and is therefore built in place, and
// `trust`, which decides what a project document found by searching may set.
Command config_command() {
  Command c = verb_level("config", "Work with the configuration this command reads");
  const std::string about = "Show every setting, with the layer its value came from";
  c.subcommand(
      command("show", about,
              closed(about,
                     "The layer is named exactly: which document, which environment variable, "
                     "or which flag. Rendered as JSON when `output` is `json` — which "
                     "`--json` sets.")));

  const std::string trust_about =
      "Trust the project document found from here, or from PATH, to set what only a trusted one "
      "may";
  // The long text is the user's statement of what trust permits and when it lapses, so a change to
  // the trust rules has to be reflected here.
  Command trust = command(
      "trust", trust_about,
      closed(trust_about,
             "A project document (`veltrax.yaml`, found by searching upward) may come from a "
             "cloned repository, so unless you trust it, it may not start a program, send a "
             "credential where it chooses, pick a source's secrets, place a source's cache, "
             "remove the write policy, or change a source your own configuration names (save "
             "raising its visibility to `public`). Trusting it adds its canonical path (the file a "
             "link leads to, whose folder its relative paths are then measured from) as a line of "
             "`veltrax/trusted-projects` in your configuration folder, once however often this "
             "runs; trust is tied to that file, not to the document's content, and holds only "
             "while no other user could change the document or that list. A document that would "
             "not load even when trusted, or that another user could change, is refused, with the "
             "reason, and nothing is written."));
  // Optional, since leaving it out means the working directory. The value is only read as a path
  // at this point; searching upward from it is the command's work.
  trust.arg(Arg::positional("path", "PATH",
                            "The project's folder, searched upward like the working directory, "
                            "or its `veltrax.yaml`; the working directory when left out")
                .parsed_by(ValueParser::path()));
  // --list reports on all trusted documents, so it conflicts with both a path and --revoke, each
  // of which concerns a single document. `path` and `revoke` do not conflict, because revoking
  // takes a PATH to say which document is meant.
  trust.arg(Arg::flag("list",
                      "List every trusted project document instead, and whether it "
                      "still exists")
                .conflicts("path")
                .conflicts("revoke"));
  trust.arg(Arg::flag("revoke",
                      "Take the document's trust back: remove its line. A PATH that no longer "
                      "exists is matched as written, made absolute"));
  c.subcommand(std::move(trust));
  return c;
}

// Shared by `status-options` and `fields`, which must keep the same safety rule: without --apply
// they only report a plan. The flag therefore states the change and not the dry run, so that
// forgetting it changes nothing.
Args setup_args() {
  return {Arg::positional("source", "SOURCE", "The configured `github-projects` source name")
              .required_arg(),
          Arg::flag(
              "apply",
              "Add missing configured options and verify existing ids and assignments afterwards")};
}

// Verbs about the configured sources themselves and not the items in them: listing, setting up
// board fields, and explaining where an item would be routed.
Command sources_command() {
  Command c = verb_level("sources", "Work with the sources this configuration names");
  const std::string list_about =
      "List every configured source, its plugin, and what it declares it can do";
  c.subcommand(
      command("list", list_about,
              closed(list_about,
                     "A source that could not be built is listed too, with the reason — one "
                     "broken credential is a source you can see is broken, not a command that "
                     "stops working.")));

  const std::string options_about =
      "Safely report or add configured GitHub Projects board Status options";
  Command options =
      command("status-options", options_about,
              closed(options_about,
                     "The Status-only form of `sources fields`, which supersedes it. The "
                     "default is a read-only plan. `--apply` preserves every existing "
                     "option id and verifies every existing item assignment after GitHub "
                     "replaces the option list."));
  // setup_args is called again for `fields` below, so the older verb and the one that supersedes
  // it accept identical arguments.
  options.args_from(setup_args());
  c.subcommand(std::move(options));

  const std::string fields_about =
      "Safely report or set up every board field a GitHub Projects source's configuration names: "
      "its "
      "Status options, and its Priority field when `priority_mapping` is set";
  Command fields =
      command("fields", fields_about,
              closed(fields_about,
                     "The default is a read-only plan. `--apply` adds missing options, "
                     "creates a missing Priority field holding the mapped options, "
                     "preserves every existing option's id, name, color and description, "
                     "and verifies every item's values afterwards."));
  fields.args_from(setup_args());
  c.subcommand(std::move(fields));

  const std::string route_about =
      "Say where an item written to a source would land, by that source's `routes`";
  Command route =
      command("route", route_about,
              closed(route_about,
                     "Reads configuration alone, never a source: the destination is the "
                     "source a route sends an item with these repositories to, or SOURCE "
                     "itself when none matches."));
  // Here `source` is the place the item would be written to before routing, and also the answer
  // when no route matches.
  route.arg(
      Arg::positional("source", "SOURCE", "The configured source the item would be written to")
          .required_arg());
  // Each value is checked by parse_repository_arg, while the `repository` options of the create
  // verbs have no parser here. It may be left out, and then no route can match, so the answer is
  // the given source itself.
  route.arg(
      Arg::option("repository", "R",
                  "One repository the item concerns, as a normalized origin `host/owner/name`. "
                  "Repeat for several; none at all matches no route")
          .repeatable()
          .parsed_by(custom("repository", parse_repository_arg)));
  // The default `public` is named in the help only, because classification_arg sets none. The code
  // that resolves the route has to supply it when the option is absent.
  route.arg(
      classification_arg("The item's classification: `public` (the default) or `private`. A "
                         "private item is placed only "
                         "where it may be written — a source declared private"));
  c.subcommand(std::move(route));
  return c;
}

// --- label, search, cache, template, schema ---------------------------------------

Command label_command() {
  // A level with one verb, so that labels are reached as `label list` like the other kinds of
  // item. Labels can come from several sources, hence the selection and paging arguments.
  Command c = verb_level("label", "List the labels the sources know");
  Command list = command("list", "List every label the selected sources know");
  list.args_from(concat({selection_args(), page_args()}));
  c.subcommand(std::move(list));
  return c;
}

// Searches across kinds of item in one call. It has no subcommands and is therefore made with
// command() and not verb_level().
Command search_command() {
  Command c = command("search", "Search tasks, projects, or both");
  // filter_args is not used: the text is a required positional here and not an optional --search,
  // and `fields` would be defined twice. The id `fields` with the long name `in` matches
  // filter_args, so users type --in in both places. The two `both` defaults are unrelated, one
  // covering the searched fields and the other the kinds of item.
  c.args_from(concat({{Arg::positional("text", "TEXT", "What to look for").required_arg(),
                       Arg::option("fields", "FIELDS", "Which fields to look in")
                           .with_long("in")
                           .parsed_by(vocabulary<TextFieldsChoice>())
                           .default_to("both"),
                       Arg::option("kind", "KIND", "Which entities to search")
                           .parsed_by(vocabulary<SearchKindChoice>())
                           .default_to("both")},
                      selection_args(),
                      page_args()}));
  return c;
}

// Level for cache maintenance with the single verb `clear`.
Command cache_command() {
  Command c = verb_level("cache", "Work with the local cache of the sources configured with one");
  const std::string about = "Empty one source's local cache, or every source's";
  Command clear =
      command("clear", about,
              closed(about,
                     "Only the entries this store writes there are removed. The next read "
                     "of a task goes to its source and fills the cache again."));
  // Leaving the source out widens the action to all caches instead of being refused, so the
  // positional must not be marked required. Emptying too much costs further reads, since the next
  // read fills the cache again.
  clear.arg(Arg::positional("source", "SOURCE",
                            "The source whose cache to empty; every source's when left out"));
  c.subcommand(std::move(clear));
  return c;
}

// Names the template for both `template` verbs. The loader's help differs between them and is
// passed in; the rest is identical. FILE is not marked required because --template-loader can
// replace it, so a caller has to register kTemplateSource for the choice between the two to be
// checked.
Args template_source_args(std::string loader_help) {
  // --search-path conflicts with the loader because a loader document states its own search path.
  // It does not conflict with FILE, which needs it to resolve the names it extends or includes:
  // not even the file's own directory is searched by default.
  return {
      Arg::positional(
          "file", "FILE",
          "The template to read, at a path. It is known to its chain, and in its digest, by "
          "its file name; its own directory is not searched unless it is also a --search-path")
          .parsed_by(ValueParser::path()),
      path_option(
          "search_path", "DIR",
          "Resolve `extends`, `include` and `import` names in this directory. Repeat for "
          "several, searched in order; the working directory is never searched unless it is "
          "named")
          .repeatable()
          .conflicts("template_loader"),
      path_option("template_loader", "FILE", std::move(loader_help)),
  };
}

// Works on template files alone, without an item in a source: `variables` lists what a template
// declares, and `render` fills it in.
Command template_command() {
  const std::string about = "Read a task template's variables, and render it from answers";
  Command c = verb_level(
      "template", about,
      closed(
          about,
          "A template is written in the Jinja-like language of the item templates, with YAML front "
          "matter declaring its variables. `extends`, `include` and `import` resolve over the "
          "--search-path directories alone."));

  Command variables = command(
      "variables", "List every variable a template's chain declares, and the chain's digest");
  variables.args_from(
      template_source_args("Read the template from a loader document in place of FILE: a JSON "
                           "object naming its `entry`, "
                           "the `search_path` and inline `templates` its chain resolves over, and "
                           "a `reference`; `-` reads "
                           "standard input"));
  // Goes with template_source_args; `render` below registers the same group for the same reason.
  variables.group(kTemplateSource);

  const std::string render_about =
      "Render a template from answers, asking for the rest when interactive";
  Command render =
      command("render", render_about,
              closed(render_about,
                     "Each variable takes the first of: --var, the answers file, a prompt "
                     "(when interactive), its default. Every refusal of an answer exits 2."));
  // `answers` and `var` carry no needs("rendered") here, because a template is part of each call.
  // They keep the ids used by the item render verbs, and --var again goes over the answers file,
  // which goes over a prompt and the default.
  render.args_from(concat(
      {template_source_args(
           "Read the template from a loader document in place of FILE; `-` reads standard input"),
       {path_option(
            "answers", "FILE",
            "Read answers from this YAML file, a mapping from variable name to value; `-` reads "
            "standard input"),
        var_arg("Answer one variable, over the answers file: literal text for a `string` or `text` "
                "variable, YAML for any other type. Repeat for several")}}));
  render.group(kTemplateSource);

  c.subcommand(std::move(variables)).subcommand(std::move(render));
  return c;
}

}  // namespace

// Entry point of this code. Each call builds a fresh, independent tree and returns it by value, so
// a caller may keep or change it without affecting another. A new top-level command becomes
// reachable by being added to the chain at the end.
Command build_cli_command() {
  const std::string about = "One interface over the ticketing systems your work lives in";
  // The exit codes listed in the long text are a contract with scripts, so a change in how a
  // command ends has to be matched here.
  Command top = verb_level(
      "veltrax", about,
      closed(
          about,
          "Exit codes: `0` on success, `1` when a command failed while running, `2` when the "
          "invocation itself was wrong (the code the argument parser gives every usage error), `4` "
          "when a query failed for one or more of the sources it asked (whether or not others "
          "answered) without `--allow-partial`, or when a write landed and a task it delivers "
          "could not be kept in step with it. `0` means success and nothing else: a run that "
          "reached no source, or lost "
          "one, never exits `0` unless you asked for a partial answer."));
  top.version = "0.6.0";
  // Kept in a local because the list is used twice: its arguments go on the root, and its ids
  // become the members of the group below. Calling overrides_args twice would build all of its
  // help texts again.
  const Args overrides = overrides_args();
  top.args_from(overrides);
  // Members start empty and are filled by the loop from the ids: set, page_size, default_sources
  // and so on to no_progress. An override added to overrides_args thus joins the group without a
  // change here. The last flag is true, unlike in the two template groups, as several overrides
  // may be given in one invocation.
  ArgGroup group{"Overrides", {}, false, true};
  for (const auto& a : overrides) group.members.push_back(a.id);
  // Moved in after the loop, since the group has to be complete before the root takes it.
  top.group(std::move(group));

  const std::string schema_about = "Print the JSON Schema bundle the contract types generate";
  // `schema` is made in place because it takes no arguments. The other commands come from their
  // builders, each returning a finished Command, so the order here decides their place in the tree
  // and nothing else.
  top.subcommand(plugin_serve_command())
      .subcommand(
          command("schema", schema_about,
                  closed(schema_about,
                         "Both SDKs are generated from this document, so it is emitted from the "
                         "running binary rather than committed: the schema and the types that "
                         "serialise cannot drift when they are the same types.")))
      .subcommand(config_command())
      .subcommand(sources_command())
      .subcommand(task_command())
      .subcommand(project_command())
      .subcommand(document_command())
      .subcommand(label_command())
      .subcommand(search_command())
      .subcommand(cache_command())
      .subcommand(template_command());
  return top;
}

}  // namespace veltrax::cli
