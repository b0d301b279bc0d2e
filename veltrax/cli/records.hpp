// The parsed command line: `Cli`, the global `Overrides`, the `Verb` tree
// and every verb's payload record. Each field bears the id of the argument
// that fills it, in definition order; a group several verbs share is one
// record, embedded where the verb takes it over.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "veltrax/cli/values.hpp"
#include "veltrax/cli/vocabularies.hpp"

namespace veltrax::cli {

using Path = std::filesystem::path;

// An aggregate without constructors: positional initialisers follow the field order, so a field
// inserted in the middle shifts them. The defaulted comparison takes in each field, so a new field
// needs a type with operator== but no edit to the operator. The other records here follow the same
// pattern.
struct Overrides {
  // Raw PATH=VALUE texts, not yet split or checked; flag_layer does both. Order and duplicates are
  // kept, and both matter, since a later setting follows an earlier one in the layer.
  std::vector<std::string> set;
  // Absent means no setting is added, so a configured value can stand. A present 0 is a value like
  // others and flag_layer passes it on.
  std::optional<std::uint32_t> page_size;
  // Absent unless `--default-sources` was given at least once.
  std::optional<std::vector<std::string>> default_sources;
  // Independent of json below; flag_layer writes both to the same output path, json second.
  std::optional<OutputFormat> output;
  bool json = false;
  // Two flags instead of one boolean, so that neither being given stays distinct from an explicit
  // false. flag_layer adds nothing when both are false; if both are true it adds true and then
  // false.
  bool interactive = false;
  bool no_interactive = false;
  // flag_layer makes no setting from progress or no_progress, so code that needs them must read
  // them from this record.
  bool progress = false;
  bool no_progress = false;
  bool operator==(const Overrides&) const = default;
};

// --- shared query groups ------------------------------------------------------

struct SelectionArgs {
  // A vector has no separate absent state: no source given and an empty list look the same here,
  // unlike default_sources in Overrides.
  std::vector<std::string> source;
  bool operator==(const SelectionArgs&) const = default;
};

// Shared by the task and project lists. A change to these fields does not reach documents, which
// have their own DocumentFilterArgs.
struct FilterArgs {
  std::vector<std::string> label;
  std::vector<std::string> not_label;
  std::vector<StatusCategory> status;
  // Optional, so an empty search text stays distinct from no search text at all.
  std::optional<std::string> search;
  TextFieldsChoice fields = TextFieldsChoice::Both;
  bool operator==(const FilterArgs&) const = default;
};

// Embedded by the list, dependency and search payloads, so a field added here appears in each of
// them.
struct PageArgs {
  // Absent is distinct from 0, so a consumer must test for presence before it reads the number.
  // The unsigned type cannot hold a negative limit.
  std::optional<std::uint32_t> limit;
  std::optional<std::string> page;
  bool explain = false;
  bool allow_partial = false;
  bool operator==(const PageArgs&) const = default;
};

// Project and document show take this record as it is; task show wraps it in TaskShowArgs to add
// its own fields.
struct ShowArgs {
  std::string id;
  bool explain = false;
  bool allow_partial = false;
  bool operator==(const ShowArgs&) const = default;
};

// One record for the dependency verbs of tasks and projects; the enclosing variant alternative,
// not a field here, tells which kind the id belongs to.
struct DependencyArgs {
  std::string id;
  Direction direction = Direction::DependsOn;
  PageArgs page;
  bool operator==(const DependencyArgs&) const = default;
};

// --- shared write groups ----------------------------------------------------

struct ExpectArgs {
  // Absent and present-but-empty are different states, and the comparison tells them apart.
  std::optional<std::string> expect;
  bool operator==(const ExpectArgs&) const = default;
};

struct TermScopeArgs {
  std::vector<std::string> term_scope;
  // Kept apart from the vector because an empty vector alone cannot say whether emptiness was
  // asked for. With no entries, true and false here make two unequal records. The type does not
  // stop this being true beside a filled vector.
  bool term_scope_empty = false;
  bool operator==(const TermScopeArgs&) const = default;
};

// The part of a copy common to tasks, projects and documents. What is copied stays in the
// embedding record, since tasks and documents take a list of ids and a project takes one.
struct CopyArgs {
  std::string to;
  std::optional<std::string> match_by;
  bool recreate = false;
  bool dry_run = false;
  bool no_link = false;
  TermScopeArgs term_scope;
  bool operator==(const CopyArgs&) const = default;
};

// Key and value arrive as separate strings here, whereas the create and update records carry each
// metadata entry as one string.
struct MetadataSetArgs {
  std::string id;
  std::string key;
  std::string value;
  ExpectArgs expect;
  TermScopeArgs term_scope;
  bool operator==(const MetadataSetArgs&) const = default;
};

// The verb level under `task metadata`, `project metadata` and `document
// metadata`.
struct Metadata {
  struct Set {
    MetadataSetArgs args;
    bool operator==(const Set&) const = default;
  };
  // A variant with one alternative keeps this level the same shape as verbs with several, so code
  // that visits it can take a second alternative later without a change to the record's layout
  // pattern.
  std::variant<Set> value;
  bool operator==(const Metadata&) const = default;
};

// --- item creation and rendering groups -------------------------------------

struct AssetArgs {
  std::vector<Path> asset;
  bool operator==(const AssetArgs&) const = default;
};

struct AnswersArgs {
  std::string id;
  bool operator==(const AnswersArgs&) const = default;
};

// Used directly for projects and through ItemRenderArgs for tasks and documents. It names an
// existing item by id, unlike CreateBodyArgs, which repeats the template fields for an item that
// has no id yet.
struct RenderArgs {
  std::string id;
  // The trailing underscore is needed because template is a C++ keyword.
  std::optional<Path> template_;
  std::vector<Path> search_path;
  std::optional<Path> template_loader;
  std::optional<Path> answers;
  // A vector and not a map: repeated variables and their order survive parsing, so the consumer
  // decides what a repeat means.
  std::vector<VarAnswer> var;
  std::vector<std::string> unset;
  bool dry_run = false;
  TermScopeArgs term_scope;
  bool operator==(const RenderArgs&) const = default;
};

// Adds assets to the shared render group for tasks and documents; project render takes RenderArgs
// alone and so has no place for them.
struct ItemRenderArgs {
  RenderArgs render;
  AssetArgs assets;
  bool operator==(const ItemRenderArgs&) const = default;
};

struct CreateBodyArgs {
  std::optional<Path> template_;
  std::vector<Path> search_path;
  std::optional<Path> template_loader;
  std::optional<Path> answers;
  std::vector<VarAnswer> var;
  // Sits beside template_ with nothing in the type to exclude both being set or both being absent,
  // so a consumer has to handle each combination or rely on checks made before the record is
  // filled.
  std::optional<Path> body_file;
  bool operator==(const CreateBodyArgs&) const = default;
};

// Common to task and document creation. ProjectCreateArgs repeats the fields that apply instead of
// embedding this record, because it has no project field and carries an id of its own; a change
// here may need the same change there.
struct CreateItemArgs {
  std::string source;
  std::string project;
  std::string title;
  std::vector<std::string> label;
  // Plain text here, whereas RouteArgs holds parsed Repository values.
  std::vector<std::string> repository;
  std::vector<std::string> metadata;
  std::optional<Classification> classification;
  TermScopeArgs term_scope;
  CreateBodyArgs body;
  bool operator==(const CreateItemArgs&) const = default;
};

// --- task ---------------------------------------------------------------------

struct TaskListArgs {
  SelectionArgs selection;
  FilterArgs filter;
  std::optional<std::string> project;
  // A separate flag, because an absent project already means that none was named. The pair gives
  // distinct states for a named project, an explicit no_project and neither.
  bool no_project = false;
  bool members = false;
  std::vector<Priority> priority;
  std::optional<Instant> commented_since;
  // Parsed matches for narrowing a list, not the raw strings used when metadata is written.
  std::vector<MetadataMatch> metadata;
  std::optional<GlobalId> origin;
  PageArgs page;
  bool operator==(const TaskListArgs&) const = default;
};

struct TaskShowArgs {
  ShowArgs show;
  bool no_comments = false;
  std::optional<std::string> pin;
  bool operator==(const TaskShowArgs&) const = default;
};

// Does not embed ShowArgs, so it has neither explain nor allow_partial; a field added to ShowArgs
// does not appear here.
struct TaskShowManyArgs {
  std::vector<std::string> ids;
  bool no_comments = false;
  // Several pins, where TaskShowArgs holds at most one, to go with several ids. The record does
  // not tie the two lists to equal lengths.
  std::vector<std::string> pin;
  bool operator==(const TaskShowManyArgs&) const = default;
};

// The narrowing `task copy` takes in place of ids.
struct CopyQueryArgs {
  std::vector<std::string> source;
  std::optional<Instant> commented_since;
  std::vector<MetadataMatch> metadata;
  bool operator==(const CopyQueryArgs&) const = default;
};

// Ids and query are both always present as members, so an empty id vector is what marks the query
// form. With both empty the record names no task and no narrowing.
struct TaskCopyArgs {
  std::vector<std::string> id;
  CopyQueryArgs query;
  bool comments = false;
  bool create = false;
  ExpectArgs expect;
  CopyArgs copy;
  bool operator==(const TaskCopyArgs&) const = default;
};

struct StatusSetArgs {
  std::string id;
  StatusCategory category = StatusCategory::Todo;
  ExpectArgs expect;
  TermScopeArgs term_scope;
  bool operator==(const StatusSetArgs&) const = default;
};

struct PrioritySetArgs {
  std::string id;
  // None is a real priority value here and not a sign that the argument is missing.
  Priority priority = Priority::None;
  ExpectArgs expect;
  TermScopeArgs term_scope;
  bool operator==(const PrioritySetArgs&) const = default;
};

struct ContentSetArgs {
  std::string id;
  // Holds the path and not the content, so reading the file, and failing to, is left to the code
  // that runs the verb.
  Path file;
  ExpectArgs expect;
  TermScopeArgs term_scope;
  bool operator==(const ContentSetArgs&) const = default;
};

// A partial change: an absent optional means the field was not mentioned. For priority this gives
// three cases: absent, present as None, and present as another level.
struct TaskUpdateArgs {
  std::string id;
  std::optional<std::string> title;
  std::optional<Path> body_file;
  std::optional<StatusCategory> status;
  std::optional<std::string> status_name;
  std::optional<Priority> priority;
  std::vector<std::string> metadata;
  std::vector<std::string> remove_metadata;
  std::vector<std::string> delivers;
  // An empty delivers vector means none were listed, so this flag is needed to carry an explicit
  // request as a distinct state. no_depends_on stands in the same relation to depends_on.
  bool no_delivers = false;
  std::vector<std::string> depends_on;
  bool no_depends_on = false;
  ExpectArgs expect;
  TermScopeArgs term_scope;
  bool operator==(const TaskUpdateArgs&) const = default;
};

// Adds to the shared item fields what documents do not take: status and the two relation lists.
// Assets are common to both but sit outside the shared record.
struct TaskCreateArgs {
  CreateItemArgs item;
  std::optional<StatusCategory> status;
  std::vector<std::string> depends_on;
  std::vector<std::string> delivers;
  AssetArgs assets;
  bool operator==(const TaskCreateArgs&) const = default;
};

struct CommentAddArgs {
  std::string id;
  // Optional here and in CommentEditArgs, so the consumer must handle a comment without a body
  // path; ContentSetArgs by contrast always carries a path.
  std::optional<Path> body_file;
  std::optional<std::string> author;
  ExpectArgs expect;
  TermScopeArgs term_scope;
  bool operator==(const CommentAddArgs&) const = default;
};

struct CommentListArgs {
  std::string id;
  std::optional<std::string> pin;
  bool operator==(const CommentListArgs&) const = default;
};

struct CommentEditArgs {
  std::string id;
  // A comment is addressed by two parts, the id above and this native id, and their types differ,
  // so swapping them is not a silent mistake where the types do not convert.
  NativeId comment_id;
  std::optional<Path> body_file;
  ExpectArgs expect;
  TermScopeArgs term_scope;
  bool operator==(const CommentEditArgs&) const = default;
};

// Carries expect but no term scope, unlike the add and edit records.
struct CommentDeleteArgs {
  std::string id;
  NativeId comment_id;
  ExpectArgs expect;
  bool operator==(const CommentDeleteArgs&) const = default;
};

struct CommentVerb {
  struct Add {
    CommentAddArgs args;
    bool operator==(const Add&) const = default;
  };
  struct List {
    CommentListArgs args;
    bool operator==(const List&) const = default;
  };
  struct Edit {
    CommentEditArgs args;
    bool operator==(const Edit&) const = default;
  };
  struct Delete {
    CommentDeleteArgs args;
    bool operator==(const Delete&) const = default;
  };
  // A default-constructed variant holds its first alternative, so a fresh CommentVerb is an Add
  // with empty fields. Reordering the list changes that default and the values of index().
  std::variant<Add, List, Edit, Delete> value;
  bool operator==(const CommentVerb&) const = default;
};

struct StatusVerb {
  struct Set {
    StatusSetArgs args;
    bool operator==(const Set&) const = default;
  };
  std::variant<Set> value;
  bool operator==(const StatusVerb&) const = default;
};

struct PriorityVerb {
  struct Set {
    PrioritySetArgs args;
    bool operator==(const Set&) const = default;
  };
  std::variant<Set> value;
  bool operator==(const PriorityVerb&) const = default;
};

struct ContentVerb {
  struct Set {
    ContentSetArgs args;
    bool operator==(const Set&) const = default;
  };
  std::variant<Set> value;
  bool operator==(const ContentVerb&) const = default;
};

// `task delete`, `project delete` and `document delete`.
struct DeleteArgs {
  std::vector<std::string> id;
  bool yes = false;
  bool force = false;
  bool dry_run = false;
  bool with_issue = false;
  bool operator==(const DeleteArgs&) const = default;
};

// Each alternative is its own type, even where payloads match, so the type alone selects the
// action. Leaf alternatives hold args; Comment, Status, Priority, Content and Metadata hold a
// further verb. Setting a status is thus reached as TaskVerb::Status, then StatusVerb::Set, then
// StatusSetArgs.
struct TaskVerb {
  struct List {
    TaskListArgs args;
    bool operator==(const List&) const = default;
  };
  struct Show {
    TaskShowArgs args;
    bool operator==(const Show&) const = default;
  };
  struct ShowMany {
    TaskShowManyArgs args;
    bool operator==(const ShowMany&) const = default;
  };
  struct Deps {
    DependencyArgs args;
    bool operator==(const Deps&) const = default;
  };
  struct Copy {
    TaskCopyArgs args;
    bool operator==(const Copy&) const = default;
  };
  struct Comment {
    CommentVerb verb;
    bool operator==(const Comment&) const = default;
  };
  struct Status {
    StatusVerb verb;
    bool operator==(const Status&) const = default;
  };
  // Within TaskVerb this name hides the Priority value type used by the records above; code in
  // this scope that needs the value type must qualify it.
  struct Priority {
    PriorityVerb verb;
    bool operator==(const Priority&) const = default;
  };
  struct Content {
    ContentVerb verb;
    bool operator==(const Content&) const = default;
  };
  struct Metadata {
    // The cli:: qualifier is required: unqualified, Metadata would name the enclosing struct,
    // which is still incomplete and cannot contain itself.
    cli::Metadata verb;
    bool operator==(const Metadata&) const = default;
  };
  struct Update {
    TaskUpdateArgs args;
    bool operator==(const Update&) const = default;
  };
  struct Create {
    TaskCreateArgs args;
    bool operator==(const Create&) const = default;
  };
  struct Render {
    ItemRenderArgs args;
    bool operator==(const Render&) const = default;
  };
  struct Answers {
    AnswersArgs args;
    bool operator==(const Answers&) const = default;
  };
  struct Delete {
    DeleteArgs args;
    bool operator==(const Delete&) const = default;
  };
  // A new verb needs both its nested struct and an entry here; a struct left out of the list
  // cannot be stored. Visitors without a catch-all then fail to compile until they handle it.
  std::variant<List, Show, ShowMany, Deps, Copy, Comment, Status, Priority, Content, Metadata,
               Update, Create, Render, Answers, Delete>
      value;
  bool operator==(const TaskVerb&) const = default;
};

// --- project ------------------------------------------------------------------

struct ProjectListArgs {
  SelectionArgs selection;
  FilterArgs filter;
  PageArgs page;
  bool operator==(const ProjectListArgs&) const = default;
};

struct GraphArgs {
  std::string id;
  // With no other input, a graph is Mermaid with automatic direction; group_by has no such default
  // and is absent instead.
  GraphFormat format = GraphFormat::Mermaid;
  GraphDirectionChoice direction = GraphDirectionChoice::Auto;
  std::optional<GroupKey> group_by;
  bool operator==(const GraphArgs&) const = default;
};

struct ProjectCopyArgs {
  std::string id;
  bool no_tasks = false;
  // Separate from no_tasks, and the type allows both to be set, so the consumer cannot take an
  // empty member list as proof that tasks are unwanted.
  std::vector<std::string> member;
  bool comments = false;
  CopyArgs copy;
  bool operator==(const ProjectCopyArgs&) const = default;
};

struct ProjectCreateArgs {
  std::string source;
  // Always present for a project, while DocumentCreateArgs makes its id optional and
  // TaskCreateArgs has no id field.
  NativeId id;
  std::string title;
  std::optional<StatusCategory> status;
  std::vector<std::string> label;
  std::vector<std::string> repository;
  std::vector<std::string> metadata;
  std::optional<Classification> classification;
  TermScopeArgs term_scope;
  CreateBodyArgs body;
  bool operator==(const ProjectCreateArgs&) const = default;
};

struct ProjectVerb {
  struct List {
    ProjectListArgs args;
    bool operator==(const List&) const = default;
  };
  struct Show {
    ShowArgs args;
    bool operator==(const Show&) const = default;
  };
  struct Deps {
    DependencyArgs args;
    bool operator==(const Deps&) const = default;
  };
  struct Graph {
    GraphArgs args;
    bool operator==(const Graph&) const = default;
  };
  struct Copy {
    ProjectCopyArgs args;
    bool operator==(const Copy&) const = default;
  };
  struct Metadata {
    cli::Metadata verb;
    bool operator==(const Metadata&) const = default;
  };
  struct Create {
    ProjectCreateArgs args;
    bool operator==(const Create&) const = default;
  };
  struct Render {
    RenderArgs args;
    bool operator==(const Render&) const = default;
  };
  struct Answers {
    AnswersArgs args;
    bool operator==(const Answers&) const = default;
  };
  struct Delete {
    DeleteArgs args;
    bool operator==(const Delete&) const = default;
  };
  std::variant<List, Show, Deps, Graph, Copy, Metadata, Create, Render, Answers, Delete> value;
  bool operator==(const ProjectVerb&) const = default;
};

// --- document -------------------------------------------------------------------

// `FilterArgs` without the status filter.
struct DocumentFilterArgs {
  std::vector<std::string> label;
  std::vector<std::string> not_label;
  std::optional<std::string> search;
  TextFieldsChoice fields = TextFieldsChoice::Both;
  bool operator==(const DocumentFilterArgs&) const = default;
};

struct DocumentListArgs {
  SelectionArgs selection;
  DocumentFilterArgs filter;
  std::optional<std::string> project;
  bool no_project = false;
  PageArgs page;
  bool operator==(const DocumentListArgs&) const = default;
};

struct DocumentCopyArgs {
  std::vector<std::string> id;
  CopyArgs copy;
  bool operator==(const DocumentCopyArgs&) const = default;
};

struct DocumentCreateArgs {
  CreateItemArgs item;
  // Absent means no id was supplied; the consumer must not read it without a check.
  std::optional<NativeId> id;
  AssetArgs assets;
  bool operator==(const DocumentCreateArgs&) const = default;
};

struct DocumentVerb {
  struct List {
    DocumentListArgs args;
    bool operator==(const List&) const = default;
  };
  struct Show {
    ShowArgs args;
    bool operator==(const Show&) const = default;
  };
  struct Copy {
    DocumentCopyArgs args;
    bool operator==(const Copy&) const = default;
  };
  struct Metadata {
    cli::Metadata verb;
    bool operator==(const Metadata&) const = default;
  };
  struct Create {
    DocumentCreateArgs args;
    bool operator==(const Create&) const = default;
  };
  struct Render {
    ItemRenderArgs args;
    bool operator==(const Render&) const = default;
  };
  struct Answers {
    AnswersArgs args;
    bool operator==(const Answers&) const = default;
  };
  struct Delete {
    DeleteArgs args;
    bool operator==(const Delete&) const = default;
  };
  std::variant<List, Show, Copy, Metadata, Create, Render, Answers, Delete> value;
  bool operator==(const DocumentVerb&) const = default;
};

// --- configuration, sources, plug-in serving ------------------------------------

struct PluginServe {
  BuiltinPluginKind source = BuiltinPluginKind::InMemory;
  bool operator==(const PluginServe&) const = default;
};

// One payload for both StatusOptions and Fields under SourcesVerb; apply starts false, so a record
// built without it does not request applying.
struct SetupArgs {
  std::string source;
  bool apply = false;
  bool operator==(const SetupArgs&) const = default;
};

struct RouteArgs {
  std::string source;
  std::vector<Repository> repository;
  std::optional<Classification> classification;
  bool operator==(const RouteArgs&) const = default;
};

struct TrustArgs {
  // Path, list and revoke can be combined freely as far as the type goes, so the order in which a
  // consumer tests them matters.
  std::optional<Path> path;
  bool list = false;
  bool revoke = false;
  bool operator==(const TrustArgs&) const = default;
};

struct ConfigVerb {
  // An alternative without payload still needs its comparison, because the variant's own depends
  // on it. Two Show values compare equal.
  struct Show {
    bool operator==(const Show&) const = default;
  };
  struct Trust {
    TrustArgs args;
    bool operator==(const Trust&) const = default;
  };
  std::variant<Show, Trust> value;
  bool operator==(const ConfigVerb&) const = default;
};

struct SourcesVerb {
  struct List {
    bool operator==(const List&) const = default;
  };
  struct StatusOptions {
    SetupArgs args;
    bool operator==(const StatusOptions&) const = default;
  };
  struct Fields {
    SetupArgs args;
    bool operator==(const Fields&) const = default;
  };
  struct Route {
    RouteArgs args;
    bool operator==(const Route&) const = default;
  };
  std::variant<List, StatusOptions, Fields, Route> value;
  bool operator==(const SourcesVerb&) const = default;
};

// --- label, search, cache, template ---------------------------------------------

struct LabelListArgs {
  SelectionArgs selection;
  PageArgs page;
  bool operator==(const LabelListArgs&) const = default;
};

struct SearchArgs {
  std::string text;
  TextFieldsChoice fields = TextFieldsChoice::Both;
  SearchKindChoice kind = SearchKindChoice::Both;
  SelectionArgs selection;
  PageArgs page;
  bool operator==(const SearchArgs&) const = default;
};

struct CacheClearArgs {
  std::optional<std::string> source;
  bool operator==(const CacheClearArgs&) const = default;
};

// Exactly one of `file` and `template_loader` is present, and `search_path`
// is empty with a loader.
struct TemplateVariablesArgs {
  // Both optionals start absent, so a default-constructed record does not yet meet the rule above.
  // Whatever fills the record must set one of them; the type does not enforce it.
  std::optional<Path> file;
  std::vector<Path> search_path;
  std::optional<Path> template_loader;
  bool operator==(const TemplateVariablesArgs&) const = default;
};

// Repeats the three template source fields of TemplateVariablesArgs and adds the answers. It
// carries no item id, source or term scope, unlike RenderArgs.
struct TemplateRenderArgs {
  std::optional<Path> file;
  std::vector<Path> search_path;
  std::optional<Path> template_loader;
  std::optional<Path> answers;
  std::vector<VarAnswer> var;
  bool operator==(const TemplateRenderArgs&) const = default;
};

struct LabelVerb {
  struct List {
    LabelListArgs args;
    bool operator==(const List&) const = default;
  };
  std::variant<List> value;
  bool operator==(const LabelVerb&) const = default;
};

struct CacheVerb {
  struct Clear {
    CacheClearArgs args;
    bool operator==(const Clear&) const = default;
  };
  std::variant<Clear> value;
  bool operator==(const CacheVerb&) const = default;
};

struct TemplateVerb {
  struct Variables {
    TemplateVariablesArgs args;
    bool operator==(const Variables&) const = default;
  };
  struct Render {
    TemplateRenderArgs args;
    bool operator==(const Render&) const = default;
  };
  std::variant<Variables, Render> value;
  bool operator==(const TemplateVerb&) const = default;
};

// --- the top level ----------------------------------------------------------------

struct Verb {
  struct PluginServe {
    // Qualified for the same reason as the metadata alternatives: the nested struct hides the
    // payload record of the same name.
    cli::PluginServe args;
    bool operator==(const PluginServe&) const = default;
  };
  struct Schema {
    bool operator==(const Schema&) const = default;
  };
  struct Config {
    ConfigVerb verb;
    bool operator==(const Config&) const = default;
  };
  struct Sources {
    SourcesVerb verb;
    bool operator==(const Sources&) const = default;
  };
  struct Task {
    TaskVerb verb;
    bool operator==(const Task&) const = default;
  };
  struct Project {
    ProjectVerb verb;
    bool operator==(const Project&) const = default;
  };
  struct Document {
    DocumentVerb verb;
    bool operator==(const Document&) const = default;
  };
  struct Label {
    LabelVerb verb;
    bool operator==(const Label&) const = default;
  };
  struct Search {
    SearchArgs args;
    bool operator==(const Search&) const = default;
  };
  struct Cache {
    CacheVerb verb;
    bool operator==(const Cache&) const = default;
  };
  struct Template {
    TemplateVerb verb;
    bool operator==(const Template&) const = default;
  };
  std::variant<PluginServe, Schema, Config, Sources, Task, Project, Document, Label, Search, Cache,
               Template>
      value;
  bool operator==(const Verb&) const = default;
};

// Overrides stay beside the verb and not inside it, so flag_layer can build the configuration
// layer without knowing which verb was chosen.
struct Cli {
  Verb verb;
  Overrides overrides;
  bool operator==(const Cli&) const = default;
};

}  // namespace veltrax::cli
