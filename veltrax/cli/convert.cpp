/*
 * Turns the parser's tree of matches into the typed `Cli` record and, for a real run, prints and
 * exits when parsing stops. `try_parse_cli` parses the arguments, has `verb_from_matches` walk the
 * subcommands level by level, then reads the overrides from the root of the same tree. Each level
 * picks its verb by name with `chosen`, fills a leaf's record through a `MatchReader` and wraps it
 * into the parent's type on the way back up. Failures travel as messages until `try_parse_cli`
 * makes a usage error of them; of the functions here, only `parse_cli` prints or ends the process.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "veltrax/cli/cli.hpp"

namespace veltrax::cli {

namespace {

using platform::cli::Matches;
using platform::cli::MatchReader;

// Reads a required choice that the matches hold as a number and casts it to the enumerator of that
// value: a stored 2 becomes the enumerator whose value is 2. The numbers the command definition
// gives its words must therefore equal the enum's values; reordering one side alone changes what a
// word means.
template <class E>
E word(MatchReader& r, std::string_view id) {
  return static_cast<E>(r.required<std::size_t>(id));
}

template <class E>
std::optional<E> optional_word(MatchReader& r, std::string_view id) {
  auto index = r.optional<std::size_t>(id);
  // Absence has to be kept apart from index 0, which is a real choice: the enumerator whose value
  // is 0.
  if (!index) return std::nullopt;
  return static_cast<E>(*index);
}

template <class E>
std::vector<E> word_list(MatchReader& r, std::string_view id) {
  std::vector<E> out;
  // Order and repeats stay as the reader lists them: the indices 2, 0, 2 give three enumerators,
  // the first and last equal.
  for (auto index : r.list<std::size_t>(id)) out.push_back(static_cast<E>(index));
  return out;
}

using Text = std::string;

// --- groups ---------------------------------------------------------------------

SelectionArgs read_selection(MatchReader& r) {
  return {r.list<Text>("source")};
}

// Shared by the task and project lists. Wanted and unwanted labels stay in separate lists and are
// not compared here, so one label may stand in both.
FilterArgs read_filter(MatchReader& r) {
  FilterArgs f;
  f.label = r.list<Text>("label");
  f.not_label = r.list<Text>("not_label");
  f.status = word_list<StatusCategory>(r, "status");
  f.search = r.optional<Text>("search");
  // Read as required although it belongs to a filter: the command definition has to supply a value
  // even when the user names none, since a missing one counts as a failure and not as "no
  // restriction".
  f.fields = word<TextFieldsChoice>(r, "fields");
  return f;
}

// Reads the same ids as `read_filter` except `status`, into a record type of its own. A change to
// how a shared id is read has to be made in both.
DocumentFilterArgs read_document_filter(MatchReader& r) {
  DocumentFilterArgs f;
  f.label = r.list<Text>("label");
  f.not_label = r.list<Text>("not_label");
  f.search = r.optional<Text>("search");
  f.fields = word<TextFieldsChoice>(r, "fields");
  return f;
}

// The paging options of every list and dependency command. An absent `limit` stays absent instead
// of turning into 0, so the default can be chosen later.
PageArgs read_page(MatchReader& r) {
  PageArgs p;
  p.limit = r.optional<std::uint32_t>("limit");
  p.page = r.optional<Text>("page");
  p.explain = r.flag("explain");
  p.allow_partial = r.flag("allow_partial");
  return p;
}

// Project and document `show` use this record whole; task `show` nests it and adds its comment
// options.
ShowArgs read_show(MatchReader& r) {
  ShowArgs s;
  s.id = r.required<Text>("id");
  s.explain = r.flag("explain");
  s.allow_partial = r.flag("allow_partial");
  return s;
}

DependencyArgs read_dependency(MatchReader& r) {
  DependencyArgs d;
  d.id = r.required<Text>("id");
  d.direction = word<Direction>(r, "direction");
  // The page options come from the same reader as `id`: groups are nested in the record only,
  // while on the command line they are flat options of one subcommand.
  d.page = read_page(r);
  return d;
}

ExpectArgs read_expect(MatchReader& r) {
  return {r.optional<Text>("expect")};
}

// The list is empty both when the option is absent and when no term is named, so the separate flag
// is what carries the explicit empty case.
TermScopeArgs read_term_scope(MatchReader& r) {
  TermScopeArgs t;
  t.term_scope = r.list<Text>("term_scope");
  t.term_scope_empty = r.flag("term_scope_empty");
  return t;
}

// Holds what the three copy commands have in common. The item ids are left to the callers because
// they differ: tasks and documents take a list, a project copy takes one.
CopyArgs read_copy(MatchReader& r) {
  CopyArgs c;
  c.to = r.required<Text>("to");
  c.match_by = r.optional<Text>("match_by");
  c.recreate = r.flag("recreate");
  c.dry_run = r.flag("dry_run");
  c.no_link = r.flag("no_link");
  c.term_scope = read_term_scope(r);
  return c;
}

MetadataSetArgs read_metadata_set(MatchReader& r) {
  MetadataSetArgs m;
  m.id = r.required<Text>("id");
  m.key = r.required<Text>("key");
  m.value = r.required<Text>("value");
  m.expect = read_expect(r);
  m.term_scope = read_term_scope(r);
  return m;
}

AssetArgs read_assets(MatchReader& r) {
  return {r.list<Path>("asset")};
}

AnswersArgs read_answers(MatchReader& r) {
  return {r.required<Text>("id")};
}

// Projects use this record as it is; tasks and documents go through `read_item_render`, which adds
// the assets from the same reader.
RenderArgs read_render(MatchReader& r) {
  RenderArgs a;
  a.id = r.required<Text>("id");
  a.template_ = r.optional<Path>("template");
  a.search_path = r.list<Path>("search_path");
  a.template_loader = r.optional<Path>("template_loader");
  a.answers = r.optional<Path>("answers");
  a.var = r.list<VarAnswer>("var");
  a.unset = r.list<Text>("unset");
  a.dry_run = r.flag("dry_run");
  a.term_scope = read_term_scope(r);
  return a;
}

ItemRenderArgs read_item_render(MatchReader& r) {
  ItemRenderArgs a;
  a.render = read_render(r);
  a.assets = read_assets(r);
  return a;
}

// Reports what was given without choosing between `template` and `body_file`: both are optional,
// and neither excludes the other at this point.
CreateBodyArgs read_create_body(MatchReader& r) {
  CreateBodyArgs b;
  b.template_ = r.optional<Path>("template");
  b.search_path = r.list<Path>("search_path");
  b.template_loader = r.optional<Path>("template_loader");
  b.answers = r.optional<Path>("answers");
  b.var = r.list<VarAnswer>("var");
  b.body_file = r.optional<Path>("body_file");
  return b;
}

// Shared by task and document creation. Project creation reads its own fields, since it has no
// parent project and needs an id.
CreateItemArgs read_create_item(MatchReader& r) {
  CreateItemArgs c;
  c.source = r.required<Text>("source");
  c.project = r.required<Text>("project");
  c.title = r.required<Text>("title");
  c.label = r.list<Text>("label");
  c.repository = r.list<Text>("repository");
  // Kept as plain text here, while the task list and task copy commands read the same id as
  // `MetadataMatch` values. The type asked for belongs to the command, not to the id's name.
  c.metadata = r.list<Text>("metadata");
  c.classification = optional_word<Classification>(r, "classification");
  c.term_scope = read_term_scope(r);
  c.body = read_create_body(r);
  return c;
}

// --- one level ---------------------------------------------------------------------

// The chosen verb of one level, or the conversion failure.
struct Choice {
  std::string name;
  // Borrowed from the parent level, which keeps ownership; the parent's matches must outlive this
  // record.
  Matches* matches = nullptr;
};

// Looks exactly one level down. The name is copied but the matches are only pointed to, so callers
// can go on reading the child in place through the returned pointer.
std::expected<Choice, std::string> chosen(Matches& m) {
  if (m.subcommand == nullptr)
    return std::unexpected("a subcommand is required but one was not provided");
  return Choice{m.subcommand_name, m.subcommand.get()};
}

// Gives every level the same wording: for `foo` the message is "the subcommand 'foo' wasn't
// recognized".
std::string unknown(const std::string& name) {
  return "the subcommand '" + name + "' wasn't recognized";
}

// Reads a record with `read` and hands back the reader's first failure.
template <class T, class Read>
std::expected<T, std::string> record(Matches& m, Read read) {
  // The read functions return plain records and have no error path of their own, so this one
  // reader, passed through every nested group, is where a failure is remembered.
  MatchReader r(m);
  T value = read(r);
  // Checked only after the whole record is read. On failure the value may hold placeholders for
  // what could not be read, so it is dropped and never returned.
  if (r.failure()) return std::unexpected(*r.failure());
  return value;
}

// The `metadata` level of tasks, projects and documents, with `set` as its only verb. It does the
// work of `set_level` with the record and its reader fixed, and needs a `Level` that can be built
// from a `Metadata`.
template <class Level>
std::expected<Level, std::string> metadata_like(Matches& m) {
  auto c = chosen(m);
  if (!c) return std::unexpected(c.error());
  if (c->name != "set") return std::unexpected(unknown(c->name));
  auto args = record<MetadataSetArgs>(*c->matches, read_metadata_set);
  if (!args) return std::unexpected(args.error());
  return Level{Metadata{Metadata::Set{std::move(*args)}}};
}

// Converts a level whose one verb is `set` carrying the record `Args`.
template <class Verb, class Args, class Read>
std::expected<Verb, std::string> set_level(Matches& m, Read read) {
  // Inside this template `Verb` is the level's own type, such as `StatusVerb`, and hides the
  // top-level `Verb`. That type must have a nested `Set` that can be built from `Args`.
  auto c = chosen(m);
  if (!c) return std::unexpected(c.error());
  if (c->name != "set") return std::unexpected(unknown(c->name));
  auto args = record<Args>(*c->matches, read);
  if (!args) return std::unexpected(args.error());
  return Verb{typename Verb::Set{std::move(*args)}};
}

// Wraps a record or a nested level into the alternative `Alt` of `Verb`.
template <class Verb, class Alt, class T>
std::expected<Verb, std::string> wrap(std::expected<T, std::string> inner) {
  // The message passes through unchanged, so what the deepest level reports is what
  // `verb_from_matches` finally returns, however many wraps lie between.
  if (!inner) return std::unexpected(inner.error());
  return Verb{Alt{std::move(*inner)}};
}

// Converts the verbs below `task comment`. Their records differ on purpose of the command: `list`
// reads no `expect`, and `delete` reads `expect` but no term scope.
std::expected<CommentVerb, std::string> comment_verb(Matches& m) {
  auto c = chosen(m);
  if (!c) return std::unexpected(c.error());
  Matches& sub = *c->matches;
  if (c->name == "add") {
    return wrap<CommentVerb, CommentVerb::Add>(record<CommentAddArgs>(sub, [](MatchReader& r) {
      CommentAddArgs a;
      a.id = r.required<Text>("id");
      a.body_file = r.optional<Path>("body_file");
      a.author = r.optional<Text>("author");
      a.expect = read_expect(r);
      a.term_scope = read_term_scope(r);
      return a;
    }));
  }
  if (c->name == "list") {
    return wrap<CommentVerb, CommentVerb::List>(record<CommentListArgs>(sub, [](MatchReader& r) {
      CommentListArgs a;
      a.id = r.required<Text>("id");
      a.pin = r.optional<Text>("pin");
      return a;
    }));
  }
  if (c->name == "edit") {
    return wrap<CommentVerb, CommentVerb::Edit>(record<CommentEditArgs>(sub, [](MatchReader& r) {
      CommentEditArgs a;
      a.id = r.required<Text>("id");
      // The comment's id arrives already converted to a `NativeId`, while the item's `id` is still
      // text at this stage.
      a.comment_id = r.required<NativeId>("comment_id");
      a.body_file = r.optional<Path>("body_file");
      a.expect = read_expect(r);
      a.term_scope = read_term_scope(r);
      return a;
    }));
  }
  if (c->name == "delete") {
    return wrap<CommentVerb, CommentVerb::Delete>(
        record<CommentDeleteArgs>(sub, [](MatchReader& r) {
          CommentDeleteArgs a;
          a.id = r.required<Text>("id");
          a.comment_id = r.required<NativeId>("comment_id");
          a.expect = read_expect(r);
          return a;
        }));
  }
  return std::unexpected(unknown(c->name));
}

// One reader for the delete commands of all three item kinds, so `with_issue` is read for projects
// and documents as well as tasks. The ids form a list, and `yes`, `force` and `dry_run` are handed
// on without being weighed against each other.
DeleteArgs read_delete(MatchReader& r) {
  DeleteArgs a;
  a.id = r.list<Text>("id");
  a.yes = r.flag("yes");
  a.force = r.flag("force");
  a.dry_run = r.flag("dry_run");
  a.with_issue = r.flag("with_issue");
  return a;
}

// Maps each task verb's name to its record or to a nested level. A verb added to the command
// definition needs a branch here too, or it falls through to `unknown` at the end.
std::expected<TaskVerb, std::string> task_verb(Matches& m) {
  auto c = chosen(m);
  if (!c) return std::unexpected(c.error());
  Matches& sub = *c->matches;
  const std::string& name = c->name;
  if (name == "list") {
    return wrap<TaskVerb, TaskVerb::List>(record<TaskListArgs>(sub, [](MatchReader& r) {
      TaskListArgs a;
      a.selection = read_selection(r);
      a.filter = read_filter(r);
      // `project` and `no_project` are both carried as read; no preference between them is applied
      // here.
      a.project = r.optional<Text>("project");
      a.no_project = r.flag("no_project");
      a.members = r.flag("members");
      a.priority = word_list<Priority>(r, "priority");
      a.commented_since = r.optional<Instant>("commented_since");
      a.metadata = r.list<MetadataMatch>("metadata");
      a.origin = r.optional<GlobalId>("origin");
      a.page = read_page(r);
      return a;
    }));
  }
  if (name == "show") {
    return wrap<TaskVerb, TaskVerb::Show>(record<TaskShowArgs>(sub, [](MatchReader& r) {
      TaskShowArgs a;
      a.show = read_show(r);
      a.no_comments = r.flag("no_comments");
      a.pin = r.optional<Text>("pin");
      return a;
    }));
  }
  if (name == "show-many") {
    return wrap<TaskVerb, TaskVerb::ShowMany>(record<TaskShowManyArgs>(sub, [](MatchReader& r) {
      TaskShowManyArgs a;
      // The ids and the pins are two independent lists. Their lengths are not compared here, and
      // no pin is matched to an id.
      a.ids = r.list<Text>("ids");
      a.no_comments = r.flag("no_comments");
      a.pin = r.list<Text>("pin");
      return a;
    }));
  }
  if (name == "deps")
    return wrap<TaskVerb, TaskVerb::Deps>(record<DependencyArgs>(sub, read_dependency));
  if (name == "copy") {
    return wrap<TaskVerb, TaskVerb::Copy>(record<TaskCopyArgs>(sub, [](MatchReader& r) {
      TaskCopyArgs a;
      a.id = r.list<Text>("id");
      // In this command `source` fills the query part of the record and not a `SelectionArgs`.
      // Explicit ids and the query are read side by side, so the code that runs the copy sees
      // both.
      a.query.source = r.list<Text>("source");
      a.query.commented_since = r.optional<Instant>("commented_since");
      a.query.metadata = r.list<MetadataMatch>("metadata");
      a.comments = r.flag("comments");
      a.create = r.flag("create");
      a.expect = read_expect(r);
      a.copy = read_copy(r);
      return a;
    }));
  }
  // `comment_verb` already returns a converted level, so it is wrapped directly; going through
  // `record` would read options from the level above the chosen verb.
  if (name == "comment") return wrap<TaskVerb, TaskVerb::Comment>(comment_verb(sub));
  if (name == "status") {
    // `set` lies one level below `sub`: `set_level` steps down to it and reads the record from
    // there. The category is required in this command, whereas `task update` takes it as optional.
    return wrap<TaskVerb, TaskVerb::Status>(
        set_level<StatusVerb, StatusSetArgs>(sub, [](MatchReader& r) {
          StatusSetArgs a;
          a.id = r.required<Text>("id");
          a.category = word<StatusCategory>(r, "category");
          a.expect = read_expect(r);
          a.term_scope = read_term_scope(r);
          return a;
        }));
  }
  if (name == "priority") {
    return wrap<TaskVerb, TaskVerb::Priority>(
        set_level<PriorityVerb, PrioritySetArgs>(sub, [](MatchReader& r) {
          PrioritySetArgs a;
          a.id = r.required<Text>("id");
          a.priority = word<Priority>(r, "priority");
          a.expect = read_expect(r);
          a.term_scope = read_term_scope(r);
          return a;
        }));
  }
  if (name == "content") {
    return wrap<TaskVerb, TaskVerb::Content>(
        set_level<ContentVerb, ContentSetArgs>(sub, [](MatchReader& r) {
          ContentSetArgs a;
          a.id = r.required<Text>("id");
          a.file = r.required<Path>("file");
          a.expect = read_expect(r);
          a.term_scope = read_term_scope(r);
          return a;
        }));
  }
  if (name == "metadata") return wrap<TaskVerb, TaskVerb::Metadata>(metadata_like<Metadata>(sub));
  if (name == "update") {
    return wrap<TaskVerb, TaskVerb::Update>(record<TaskUpdateArgs>(sub, [](MatchReader& r) {
      TaskUpdateArgs a;
      a.id = r.required<Text>("id");
      a.title = r.optional<Text>("title");
      a.body_file = r.optional<Path>("body_file");
      // Absence must survive for `status` and `priority`: a default enumerator here would look
      // like a change the user asked for.
      a.status = optional_word<StatusCategory>(r, "status");
      a.status_name = r.optional<Text>("status_name");
      a.priority = optional_word<Priority>(r, "priority");
      a.metadata = r.list<Text>("metadata");
      a.remove_metadata = r.list<Text>("remove_metadata");
      a.delivers = r.list<Text>("delivers");
      // An empty `delivers` list also results when the option is not used, so only this flag can
      // say that none are wanted. `no_depends_on` does the same for `depends_on`.
      a.no_delivers = r.flag("no_delivers");
      a.depends_on = r.list<Text>("depends_on");
      a.no_depends_on = r.flag("no_depends_on");
      a.expect = read_expect(r);
      a.term_scope = read_term_scope(r);
      return a;
    }));
  }
  if (name == "create") {
    return wrap<TaskVerb, TaskVerb::Create>(record<TaskCreateArgs>(sub, [](MatchReader& r) {
      TaskCreateArgs a;
      a.item = read_create_item(r);
      a.status = optional_word<StatusCategory>(r, "status");
      a.depends_on = r.list<Text>("depends_on");
      a.delivers = r.list<Text>("delivers");
      a.assets = read_assets(r);
      return a;
    }));
  }
  if (name == "render")
    return wrap<TaskVerb, TaskVerb::Render>(record<ItemRenderArgs>(sub, read_item_render));
  if (name == "answers")
    return wrap<TaskVerb, TaskVerb::Answers>(record<AnswersArgs>(sub, read_answers));
  if (name == "delete")
    return wrap<TaskVerb, TaskVerb::Delete>(record<DeleteArgs>(sub, read_delete));
  return std::unexpected(unknown(name));
}

// Follows the pattern of `task_verb` for projects: plain verbs become records, while `metadata`
// goes through a nested level.
std::expected<ProjectVerb, std::string> project_verb(Matches& m) {
  auto c = chosen(m);
  if (!c) return std::unexpected(c.error());
  Matches& sub = *c->matches;
  const std::string& name = c->name;
  if (name == "list") {
    return wrap<ProjectVerb, ProjectVerb::List>(record<ProjectListArgs>(sub, [](MatchReader& r) {
      ProjectListArgs a;
      a.selection = read_selection(r);
      a.filter = read_filter(r);
      a.page = read_page(r);
      return a;
    }));
  }
  if (name == "show") return wrap<ProjectVerb, ProjectVerb::Show>(record<ShowArgs>(sub, read_show));
  if (name == "deps")
    return wrap<ProjectVerb, ProjectVerb::Deps>(record<DependencyArgs>(sub, read_dependency));
  if (name == "graph") {
    return wrap<ProjectVerb, ProjectVerb::Graph>(record<GraphArgs>(sub, [](MatchReader& r) {
      GraphArgs a;
      a.id = r.required<Text>("id");
      a.format = word<GraphFormat>(r, "format");
      // The same id `direction` is read as `Direction` by the `deps` command and as
      // `GraphDirectionChoice` here. The number is cast to whichever enum is named, so mixing the
      // two up would compile and could pick another meaning.
      a.direction = word<GraphDirectionChoice>(r, "direction");
      a.group_by = r.optional<GroupKey>("group_by");
      return a;
    }));
  }
  if (name == "copy") {
    return wrap<ProjectVerb, ProjectVerb::Copy>(record<ProjectCopyArgs>(sub, [](MatchReader& r) {
      ProjectCopyArgs a;
      a.id = r.required<Text>("id");
      a.no_tasks = r.flag("no_tasks");
      a.member = r.list<Text>("member");
      a.comments = r.flag("comments");
      a.copy = read_copy(r);
      return a;
    }));
  }
  if (name == "metadata")
    return wrap<ProjectVerb, ProjectVerb::Metadata>(metadata_like<Metadata>(sub));
  if (name == "create") {
    return wrap<ProjectVerb, ProjectVerb::Create>(
        record<ProjectCreateArgs>(sub, [](MatchReader& r) {
          ProjectCreateArgs a;
          a.source = r.required<Text>("source");
          // A new project has to be given its id, unlike a new document, where the id is optional.
          a.id = r.required<NativeId>("id");
          a.title = r.required<Text>("title");
          a.status = optional_word<StatusCategory>(r, "status");
          a.label = r.list<Text>("label");
          a.repository = r.list<Text>("repository");
          a.metadata = r.list<Text>("metadata");
          a.classification = optional_word<Classification>(r, "classification");
          a.term_scope = read_term_scope(r);
          a.body = read_create_body(r);
          return a;
        }));
  }
  if (name == "render")
    return wrap<ProjectVerb, ProjectVerb::Render>(record<RenderArgs>(sub, read_render));
  if (name == "answers")
    return wrap<ProjectVerb, ProjectVerb::Answers>(record<AnswersArgs>(sub, read_answers));
  if (name == "delete")
    return wrap<ProjectVerb, ProjectVerb::Delete>(record<DeleteArgs>(sub, read_delete));
  return std::unexpected(unknown(name));
}

// Converts the document verbs. Where a record has the same shape for every item kind, such as
// `show`, `answers` and `delete`, the shared reader is passed by name.
std::expected<DocumentVerb, std::string> document_verb(Matches& m) {
  auto c = chosen(m);
  if (!c) return std::unexpected(c.error());
  Matches& sub = *c->matches;
  const std::string& name = c->name;
  if (name == "list") {
    return wrap<DocumentVerb, DocumentVerb::List>(record<DocumentListArgs>(sub, [](MatchReader& r) {
      DocumentListArgs a;
      a.selection = read_selection(r);
      a.filter = read_document_filter(r);
      a.project = r.optional<Text>("project");
      a.no_project = r.flag("no_project");
      a.page = read_page(r);
      return a;
    }));
  }
  if (name == "show")
    return wrap<DocumentVerb, DocumentVerb::Show>(record<ShowArgs>(sub, read_show));
  if (name == "copy") {
    return wrap<DocumentVerb, DocumentVerb::Copy>(record<DocumentCopyArgs>(sub, [](MatchReader& r) {
      DocumentCopyArgs a;
      a.id = r.list<Text>("id");
      a.copy = read_copy(r);
      return a;
    }));
  }
  if (name == "metadata")
    return wrap<DocumentVerb, DocumentVerb::Metadata>(metadata_like<Metadata>(sub));
  if (name == "create") {
    return wrap<DocumentVerb, DocumentVerb::Create>(
        record<DocumentCreateArgs>(sub, [](MatchReader& r) {
          DocumentCreateArgs a;
          a.item = read_create_item(r);
          // Stays absent when the user gives none, so later code can tell that case from a chosen
          // id.
          a.id = r.optional<NativeId>("id");
          a.assets = read_assets(r);
          return a;
        }));
  }
  if (name == "render")
    return wrap<DocumentVerb, DocumentVerb::Render>(record<ItemRenderArgs>(sub, read_item_render));
  if (name == "answers")
    return wrap<DocumentVerb, DocumentVerb::Answers>(record<AnswersArgs>(sub, read_answers));
  if (name == "delete")
    return wrap<DocumentVerb, DocumentVerb::Delete>(record<DeleteArgs>(sub, read_delete));
  return std::unexpected(unknown(name));
}

std::expected<SourcesVerb, std::string> sources_verb(Matches& m) {
  auto c = chosen(m);
  if (!c) return std::unexpected(c.error());
  Matches& sub = *c->matches;
  // Serves both `status-options` and `fields`, which fill the same record type; a change here
  // reaches both commands.
  auto setup = [](MatchReader& r) {
    SetupArgs a;
    a.source = r.required<Text>("source");
    a.apply = r.flag("apply");
    return a;
  };
  // Carries no options, so the level's matches are left unread and the verb is built at once.
  if (c->name == "list") return SourcesVerb{SourcesVerb::List{}};
  if (c->name == "status-options")
    return wrap<SourcesVerb, SourcesVerb::StatusOptions>(record<SetupArgs>(sub, setup));
  if (c->name == "fields")
    return wrap<SourcesVerb, SourcesVerb::Fields>(record<SetupArgs>(sub, setup));
  if (c->name == "route") {
    return wrap<SourcesVerb, SourcesVerb::Route>(record<RouteArgs>(sub, [](MatchReader& r) {
      RouteArgs a;
      a.source = r.required<Text>("source");
      // Converted to `Repository` values here, while the create commands keep the same option as
      // text.
      a.repository = r.list<Repository>("repository");
      a.classification = optional_word<Classification>(r, "classification");
      return a;
    }));
  }
  return std::unexpected(unknown(c->name));
}

// Both template verbs take an optional `file` and the same search options. `render` differs by
// also reading answers, from a file and from single variables.
std::expected<TemplateVerb, std::string> template_verb(Matches& m) {
  auto c = chosen(m);
  if (!c) return std::unexpected(c.error());
  Matches& sub = *c->matches;
  if (c->name == "variables") {
    return wrap<TemplateVerb, TemplateVerb::Variables>(
        record<TemplateVariablesArgs>(sub, [](MatchReader& r) {
          TemplateVariablesArgs a;
          a.file = r.optional<Path>("file");
          a.search_path = r.list<Path>("search_path");
          a.template_loader = r.optional<Path>("template_loader");
          return a;
        }));
  }
  if (c->name == "render") {
    return wrap<TemplateVerb, TemplateVerb::Render>(
        record<TemplateRenderArgs>(sub, [](MatchReader& r) {
          TemplateRenderArgs a;
          a.file = r.optional<Path>("file");
          a.search_path = r.list<Path>("search_path");
          a.template_loader = r.optional<Path>("template_loader");
          a.answers = r.optional<Path>("answers");
          a.var = r.list<VarAnswer>("var");
          return a;
        }));
  }
  return std::unexpected(unknown(c->name));
}

// A level whose one verb `only` carries the record `Args`.
template <class Level, class Args, class Read>
std::expected<Level, std::string> single(Matches& m, std::string_view only, Read read) {
  auto c = chosen(m);
  if (!c) return std::unexpected(c.error());
  if (c->name != only) return std::unexpected(unknown(c->name));
  auto args = record<Args>(*c->matches, read);
  if (!args) return std::unexpected(args.error());
  // The verb's type is found by position: the first alternative of the variant `Level::value`. It
  // must be the one that holds `Args`, so putting another alternative in front of it in the
  // level's type breaks or redirects this line.
  return Level{std::variant_alternative_t<0, decltype(Level::value)>{std::move(*args)}};
}

// Reads the options that belong to the program as a whole. It must be given the root matches, not
// those of a subcommand.
std::expected<Overrides, std::string> read_overrides(Matches& m) {
  return record<Overrides>(m, [](MatchReader& r) {
    Overrides o;
    o.set = r.list<Text>("set");
    o.page_size = r.optional<std::uint32_t>("page_size");
    // Read with `optional_list`, unlike `set` above, so that an option not given can be told from
    // a list that was.
    o.default_sources = r.optional_list<Text>("default_sources");
    o.output = optional_word<OutputFormat>(r, "output");
    o.json = r.flag("json");
    // Each option and its `no_` partner stay separate flags. With both false the user has said
    // nothing, a third state that a single bool would lose.
    o.interactive = r.flag("interactive");
    o.no_interactive = r.flag("no_interactive");
    o.progress = r.flag("progress");
    o.no_progress = r.flag("no_progress");
    return o;
  });
}

}  // namespace

// Works from the top down and wraps from the bottom up. For `task status set`, this function picks
// `task`, `task_verb` picks `status` and `set_level` accepts `set` and reads a `StatusSetArgs`;
// the result then becomes a `StatusVerb`, a `TaskVerb::Status` and at last a `Verb::Task`.
std::expected<Verb, std::string> verb_from_matches(Matches& matches) {
  auto c = chosen(matches);
  if (!c) return std::unexpected(c.error());
  Matches& sub = *c->matches;
  const std::string& name = c->name;
  if (name == "plugin-serve") {
    return wrap<Verb, Verb::PluginServe>(record<PluginServe>(
        sub, [](MatchReader& r) { return PluginServe{r.required<BuiltinPluginKind>("source")}; }));
  }
  if (name == "schema") return Verb{Verb::Schema{}};
  if (name == "config") {
    // This level is converted in place: `show` carries no record and `trust` does, so neither of
    // the one-verb helpers fits it.
    auto level = chosen(sub);
    if (!level) return std::unexpected(level.error());
    if (level->name == "show") return Verb{Verb::Config{ConfigVerb{ConfigVerb::Show{}}}};
    if (level->name != "trust") return std::unexpected(unknown(level->name));
    auto args = record<TrustArgs>(*level->matches, [](MatchReader& r) {
      TrustArgs a;
      a.path = r.optional<Path>("path");
      a.list = r.flag("list");
      a.revoke = r.flag("revoke");
      return a;
    });
    if (!args) return std::unexpected(args.error());
    return Verb{Verb::Config{ConfigVerb{ConfigVerb::Trust{std::move(*args)}}}};
  }
  if (name == "sources") return wrap<Verb, Verb::Sources>(sources_verb(sub));
  if (name == "task") return wrap<Verb, Verb::Task>(task_verb(sub));
  if (name == "project") return wrap<Verb, Verb::Project>(project_verb(sub));
  if (name == "document") return wrap<Verb, Verb::Document>(document_verb(sub));
  if (name == "label") {
    return wrap<Verb, Verb::Label>(
        single<LabelVerb, LabelListArgs>(sub, "list", [](MatchReader& r) {
          LabelListArgs a;
          a.selection = read_selection(r);
          a.page = read_page(r);
          return a;
        }));
  }
  if (name == "search") {
    return wrap<Verb, Verb::Search>(record<SearchArgs>(sub, [](MatchReader& r) {
      SearchArgs a;
      a.text = r.required<Text>("text");
      a.fields = word<TextFieldsChoice>(r, "fields");
      a.kind = word<SearchKindChoice>(r, "kind");
      a.selection = read_selection(r);
      a.page = read_page(r);
      return a;
    }));
  }
  if (name == "cache") {
    return wrap<Verb, Verb::Cache>(single<CacheVerb, CacheClearArgs>(
        sub, "clear", [](MatchReader& r) { return CacheClearArgs{r.optional<Text>("source")}; }));
  }
  if (name == "template") return wrap<Verb, Verb::Template>(template_verb(sub));
  return std::unexpected(unknown(name));
}

std::expected<Cli, platform::cli::Stop> try_parse_cli(std::span<const std::string> args) {
  const platform::cli::Command definition = build_cli_command();
  auto matches = platform::cli::parse(definition, args);
  if (!matches) return std::unexpected(std::move(matches.error()));
  auto verb = verb_from_matches(*matches);
  // Conversion failures are only messages, so they are given the form of a usage error here.
  // Callers then handle one kind of stop, whether the parser or the conversion refused.
  if (!verb) return std::unexpected(platform::cli::usage_error(build_cli_command(), verb.error()));
  // Read after the verb, so when both conversions would fail, the verb's message is the one
  // reported.
  auto overrides = read_overrides(*matches);
  if (!overrides)
    return std::unexpected(platform::cli::usage_error(build_cli_command(), overrides.error()));
  return Cli{std::move(*verb), std::move(*overrides)};
}

Cli parse_cli(int argc, const char* const* argv) {
  std::vector<std::string> args;
  // Starts at 1 to leave out the program path: `veltrax task list` has an `argc` of 3 and gives
  // two arguments. An `argc` of 0 gives an empty list.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto cli = try_parse_cli(args);
  if (cli) return std::move(*cli);
  const auto& stop = cli.error();
  std::FILE* stream = stop.to_stdout ? stdout : stderr;
  // Cleared so that a non-zero value after the write and the flush comes from them and not from
  // earlier work. If both leave it at 0 although the output failed, `EIO` is reported instead.
  errno = 0;
  bool written = std::fwrite(stop.text.data(), 1, stop.text.size(), stream) == stop.text.size();
  // The flush is needed because buffered text can fail as late as this. It stands first in the
  // condition so that it runs even after a short write.
  written = std::fflush(stream) == 0 && written;
  if (!written && stop.to_stdout) {
    // Help that never arrived must not pass for help printed.
    const int error = errno != 0 ? errno : EIO;
    // The subject is printed with an explicit length, so it need not end in a null character.
    std::fprintf(stderr, "veltrax: could not write %.*s: %s\n",
                 static_cast<int>(stop.subject.size()), stop.subject.data(), std::strerror(error));
    std::exit(1);
  }
  // Also reached when a refusal could not be written to the error stream: there is nowhere left to
  // report that, and the refusal's own exit code still tells the caller.
  std::exit(stop.exit_code);
}

}  // namespace veltrax::cli
