// The two records every step of a copy is handed: the `CopyRequest`, what
// the command asked for (built by the command driver, never changed), and
// the `CopyContext`, what this one copy has read, decided and written so far.
//
// The context is created empty when the copy starts and dropped when it
// ends; nothing of it outlives the command. On failure its undo log goes to
// `undo_copy` first. A dry run fills the same members as a real copy,
// except the link list, the delivery list, the set-aside list and the undo
// log, which stay empty. One copy owns its context, and its steps take it
// in turn, never at once.
//
// Where the rest of the copy engine stands, step by step:
// - resolve.hpp: sources by name (to read, `resolve_source_for_copy`; to
//   write, `resolve_destination_for_copy`), the copy's source failure, the
//   one page walk every copy walk uses (`walk_copy_pages`), ids in a
//   source's terms, `--match-by`.
// - snapshot.hpp: consistent reads of source and destination items, the
//   details read ahead into this context, reads of named items.
// - read.hpp: the tasks and documents of a project, and the classification
//   of projects and named items.
// - lookup.hpp: the counterpart of an item at the destination.
// - record.hpp: the composed destination metadata, origin, copy record and
//   contract digest, and the copy link's next value.
// - deps.hpp, references.hpp, assets.hpp: what a copied item names and
//   carries, and the checks on it before it is written.
// - place.hpp, surface.hpp, boundary.hpp: where an item lands, what its
//   write would publish, the write boundary record.
// - plan.hpp, prepare.hpp, compose.hpp, comments.hpp, members.hpp,
//   write_phase.hpp: planning each item, composing and writing it, its
//   comment copies, project membership across sources, and the write phase
//   that runs them over the planned items.
// - undo.hpp: the undo log, the link write, putting an item back, and
//   `undo_copy`.
// - report.hpp, spent.hpp: the outcomes and the report, and what the
//   metering sources spent.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "veltrax-core/engine/copy/carried.hpp"
#include "veltrax-core/engine/copy/deps.hpp"
#include "veltrax-core/engine/copy/lookup.hpp"
#include "veltrax-core/engine/copy/prepare.hpp"
#include "veltrax-core/engine/copy/read.hpp"
#include "veltrax-core/engine/copy/report.hpp"
#include "veltrax-core/engine/copy/resolve.hpp"
#include "veltrax-core/engine/copy/undo.hpp"
#include "veltrax-core/global_id.hpp"
#include "veltrax-core/plan.hpp"
#include "veltrax-plugin-api/source.hpp"
#include "veltrax-plugin-api/work.hpp"

namespace veltrax::core {

// ---- The request ------------------------------------------------------------------

// Which items a copy carries.
struct CopyItems {
  // Qualified ids, in the order given.
  struct ByIds {
    std::vector<GlobalId> ids;
    friend bool operator==(const ByIds&, const ByIds&) = default;
  };
  // The tasks a query selects, built as `task list` builds it: the
  // `--source` names (empty for the configured selection) and the narrowing
  // of `--commented-since` and `--metadata`.
  struct ByQuery {
    std::vector<std::string> selection;
    TaskNarrowing narrowing;
    // The most rows each page of the walk holds (the configured page size).
    std::uint32_t page_limit = 50;
    friend bool operator==(const ByQuery&, const ByQuery&) = default;
  };

  std::variant<ByIds, ByQuery> value;

  friend bool operator==(const CopyItems&, const CopyItems&) = default;
};

// What kind of copy: `task copy`, `project copy` (with or without its
// tasks, or with the `--member` tasks named) or `document copy`.
struct CopyKind {
  struct Tasks {
    friend bool operator==(const Tasks&, const Tasks&) = default;
  };
  struct Project {
    // False under `--no-tasks`.
    bool with_tasks = true;
    friend bool operator==(const Project&, const Project&) = default;
  };
  struct Members {
    // The project's tasks to carry.
    std::vector<GlobalId> tasks;
    friend bool operator==(const Members&, const Members&) = default;
  };
  struct Documents {
    friend bool operator==(const Documents&, const Documents&) = default;
  };

  std::variant<Tasks, Project, Members, Documents> value;

  friend bool operator==(const CopyKind&, const CopyKind&) = default;
};

struct CopyRequest {
  // The configured source copied into: a name, never a qualified id.
  std::string to;
  CopyItems items;
  // `--expect`: the version of the one destination task the copy expects.
  std::optional<std::string> expect;
  // `--match-by`.
  std::optional<MatchBy> match_by;
  CopyKind kind;
  // Create a new destination item where a recorded link or origin names
  // nothing there.
  bool recreate = false;
  // Create every item without looking for a counterpart.
  bool create = false;
  // Make every read and check, write nothing, report what would happen.
  bool dry_run = false;
  // Keep the destination's copies of each task's comments in step.
  bool comments = false;
  // Write no `veltrax.copies` link on any source item.
  bool no_link = false;
  // `--term-scope` (the repositories named), `--term-scope-empty` (none),
  // or neither (absent); handed to the boundary checks unchanged.
  std::optional<std::vector<std::string>> term_scope;

  friend bool operator==(const CopyRequest&, const CopyRequest&) = default;
};

// Whether the copy reads comments: `--comments`, or items chosen by a query
// carrying `--commented-since` (the copy confirms that instant from the
// comments it reads).
bool needs_comments(const CopyRequest& request);

// ---- The context ------------------------------------------------------------------

// Where a landed source item landed.
struct LandedItem {
  std::string destination;
  api::NativeId id;

  friend bool operator==(const LandedItem&, const LandedItem&) = default;
};

// Where a task or document is filed at its destination.
struct HomeProject {
  // None: under no project.
  std::optional<api::NativeId> id;
  // The project it is filed under at its source has no counterpart there,
  // so none is written for it.
  bool unresolved = false;

  friend bool operator==(const HomeProject&, const HomeProject&) = default;
};

// The membership of one home project the copy looked at.
struct HomeRecord {
  // As the home's `veltrax.members` lists them, then as the copy changed
  // them.
  std::vector<GlobalId> members;
  GlobalId home;
  std::string title;
  api::Status status;
  api::Classification classification = api::Classification::public_;
  // Whether the copy changed `members`.
  bool changed = false;

  friend bool operator==(const HomeRecord&, const HomeRecord&) = default;
};

// A landed item whose source must be told where it went.
struct LinkEntry {
  api::RenderedItemKind kind = api::RenderedItemKind::task;
  // None for a created item.
  std::optional<CopyVia> via;
  GlobalId source;
  GlobalId destination;
  // The source item's `veltrax.copies` member for the destination already
  // names exactly `destination`.
  bool already_linked = false;
  // A task written with comments and its copy record: the source as this
  // copy read it. Writing the link moves the source's version; when it
  // moved nothing else, the record takes the new version, so that the next
  // identical copy is settled from change tokens and writes nothing.
  struct ReadSource {
    api::Task task;
    std::vector<api::DependencyEdge> dependencies;
    std::vector<api::Comment> comments;
    friend bool operator==(const ReadSource&, const ReadSource&) = default;
  };
  std::optional<ReadSource> read_source;

  friend bool operator==(const LinkEntry&, const LinkEntry&) = default;
};

// A deliverer whose delivered tasks are kept in step after the copy.
struct DeliveryEntry {
  GlobalId destination;
  GlobalId source;
  std::vector<api::TaskRef> delivers;
  // The counterpart's `delivers` as read before the write; empty for a
  // created task.
  std::vector<api::TaskRef> counterpart_delivers;
  api::StatusCategory category = api::StatusCategory::unknown;
  bool is_private = false;

  friend bool operator==(const DeliveryEntry&, const DeliveryEntry&) = default;
};

struct CopyTotals {
  std::uint64_t references_rewritten = 0;
  std::uint64_t references_unresolved = 0;
  std::uint64_t references_ambiguous = 0;
  std::uint64_t delivers_rewritten = 0;

  friend bool operator==(const CopyTotals&, const CopyTotals&) = default;
};

// Lists keep the order their entries were found in; maps iterate in key
// order.
struct CopyContext {
  // Every item the copy set out to carry, in planning order: the copied set.
  CarriedIds planned;
  // Task details read ahead, by qualified id text; each is taken out by the
  // read it serves, so it serves one read only.
  std::map<std::string, api::TaskDetail> details_ahead;
  // Counterparts the query screening already looked up, by qualified id
  // text; each is taken out when used.
  std::map<std::string, Counterpart> screened;
  // Each landed source item's qualified id text to where it landed.
  std::map<std::string, LandedItem> landed;
  // Each item outside the copy that a copied item's edges name, looked up
  // once per destination.
  OutsideCounterparts outside;
  // Ids every boundary check of this copy treats as private, each once.
  std::vector<GlobalId> private_ids;
  // A project batch ran every boundary check of its items.
  bool checks_passed = false;
  // References the reference checks found public.
  std::vector<GlobalId> public_references;
  ProjectClassificationCache project_classifications;
  // (a project's qualified id text, a destination name) to where an item
  // filed under that project is filed there.
  std::map<std::pair<std::string, std::string>, HomeProject> home_projects;
  // (a destination project's qualified id text, a source name) to whether
  // that source holds a copy of the project.
  std::map<std::pair<std::string, std::string>, bool> projects_held_at_source;
  // By the home's qualified id text.
  std::map<std::string, HomeRecord> homes;
  std::vector<LinkEntry> links;
  std::vector<DeliveryEntry> deliveries;
  // Why the link pass could not bring a copy record up to the version its
  // link write left on the source, one message per record.
  std::vector<std::string> unsettled_records;
  // Why the link pass wrote no link where the write check did not pass it,
  // one message per item.
  std::vector<std::string> unrecorded_links;
  // The projects a copy kept on the items it wrote because the source holds
  // no copy of them, one line per item.
  std::vector<std::string> kept_projects;
  // Items written once without a reference that was still pending, to be
  // written again by the reference pass.
  std::vector<SetAsideItem> set_aside;
  // Every write the copy made, in writing order.
  UndoLog undo;
  CopyTotals totals;
};

}  // namespace veltrax::core
