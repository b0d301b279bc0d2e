/*
 * Rewrites one task's file in place so that it carries an update, and refuses when the edited text
 * would not read back as exactly the task that was asked for. update_task_in_place validates the
 * request, locks and reads the file, and hands the text to edit_file_for_update, which threads one
 * string through the body, field and metadata edits. Nothing reaches the disk until that string
 * has been parsed again and compared with the intended task. The outcome is then built from a
 * fresh read of the replaced file. The same_* comparisons and the text helpers serve those checks
 * and edits.
 */
#include "veltrax-local-md/update.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <set>
#include <stdexcept>

#include "platform/json_write.hpp"
#include "platform/quoted.hpp"
#include "platform/yaml.hpp"
#include "veltrax-local-md/answers.hpp"
#include "veltrax-local-md/comments.hpp"
#include "veltrax-local-md/editors.hpp"
#include "veltrax-local-md/item_file.hpp"
#include "veltrax-local-md/layout.hpp"
#include "veltrax-local-md/refusals.hpp"
#include "veltrax-local-md/render.hpp"
#include "veltrax-local-md/source.hpp"
#include "veltrax-local-md/write.hpp"

namespace veltrax::local_md {

namespace fs = std::filesystem;
using api::SourceError;

namespace {

std::unexpected<SourceError> cannot_represent_content(const fs::path& path, std::string_view reason,
                                                      std::string_view next) {
  return refused(fmt::format("{}: cannot represent the field `content`: {}; next: {}",
                             path.string(), reason, next));
}

std::unexpected<SourceError> missing_front_matter(const fs::path& path) {
  return malformed(fmt::format("{}: expected YAML front matter delimited by ---", path.string()));
}

// Two absent values are equal, an absent and a present one are not, and two present ones are
// compared as JSON.
bool same_answers(const std::optional<nlohmann::json>& a, const std::optional<nlohmann::json>& b) {
  return a.has_value() == b.has_value() && (!a || platform::json_equal(*a, *b));
}

// One field set, or removed, through the field editor.
FileResult<std::string> edit_field(const fs::path& path, std::string_view text,
                                   std::string_view field,
                                   const std::optional<std::string>& value) {
  auto edited = edit_front_matter_field(text, field, value);
  // An empty result from the editor is reported as front matter that could not be found.
  if (!edited) return missing_front_matter(path);
  return std::move(*edited);
}

// Null stands for `none`, which the caller turns into removing the field rather than writing a
// word.
const char* priority_text(api::Priority priority) {
  switch (priority) {
    case api::Priority::urgent:
      return "urgent";
    case api::Priority::high:
      return "high";
    case api::Priority::medium:
      return "medium";
    case api::Priority::low:
      return "low";
    case api::Priority::none:
      break;
  }
  return nullptr;
}

// Rebuilds each edge with this task as its near end, keeping the far end and kind. Requested edges
// can then be compared with `==` against the ones parsed from the file. Order is kept, so the same
// edges in another order count as different.
std::vector<api::DependencyEdge> anchored_on(const api::NativeId& id,
                                             const std::vector<api::DependencyEdge>& edges) {
  std::vector<api::DependencyEdge> out;
  out.reserve(edges.size());
  for (const auto& edge : edges) {
    out.push_back(api::DependencyEdge{api::DependencyEndpoint::local(id, api::ItemKind::task),
                                      edge.to, edge.kind});
  }
  return out;
}

api::Task without_version(api::Task task) {
  task.version.reset();
  return task;
}

}  // namespace

// Walks both maps in step, which relies on equal maps iterating their keys in the same order. The
// size check comes first because the loop only tests `i` against its end; without it `j` could run
// past a shorter `b`.
bool same_metadata(const api::Metadata& a, const api::Metadata& b) {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (i->first != j->first || !platform::json_equal(i->second, j->second)) return false;
  }
  return true;
}

// Metadata is compared through same_metadata and then cleared on both copies, so the final `==`
// covers the remaining fields and JSON equality is decided in one place. The version is dropped so
// that a task computed in memory can match one parsed from edited text.
bool same_task_but_version(const api::Task& a, const api::Task& b) {
  api::Task left = without_version(a);
  api::Task right = without_version(b);
  if (!same_metadata(left.metadata, right.metadata)) return false;
  left.metadata.clear();
  right.metadata.clear();
  return left == right;
}

// The parameters are taken by value because their metadata is cleared before the final `==`; the
// caller's objects stay as they were.
bool same_project(api::Project a, api::Project b) {
  if (!same_metadata(a.metadata, b.metadata)) return false;
  a.metadata.clear();
  b.metadata.clear();
  return a == b;
}

bool same_document(api::Document a, api::Document b) {
  if (!same_metadata(a.metadata, b.metadata)) return false;
  a.metadata.clear();
  b.metadata.clear();
  return a == b;
}

std::string yaml_scalar_text(std::string_view text) {
  auto written = platform::emit_yaml(platform::YamlNode::string(std::string(text)));
  if (!written) throw std::logic_error("a string renders");
  // The emitter may end its output with a line break, which must not end up inside a front matter
  // line. For `abc` plus a newline, `end` is 2 and everything from index 3 is erased; text that is
  // all whitespace becomes empty.
  const auto end = written->find_last_not_of(" \t\r\n");
  written->erase(end == std::string::npos ? 0 : end + 1);
  return std::move(*written);
}

// Builds a one-line JSON array, which is also valid as a YAML flow sequence. Ids `a` and `b` give
// `["a","b"]`, and an empty list gives `[]`.
std::string id_list_text(const std::vector<api::TaskRef>& ids) {
  std::string out = "[";
  for (const auto& id : ids) {
    // A size of 1 means only the opening bracket is there, so the first id gets no comma.
    if (out.size() > 1) out += ',';
    platform::append_json_string(out, id.str());
  }
  return out + "]";
}

// Replaces only the content part of the body, keeping the front matter and the tail of stored
// answers and comments byte for byte. The result is parsed again and refused if the new content
// would be taken for comments or answers, would read back differently, or would change the title.
FileResult<std::string> set_content_in_text(const LocalMdSource& source, const fs::path& path,
                                            std::string_view old_text, const std::string& content) {
  auto old_record = parse_task_file(source, false, path, old_text);
  if (!old_record) return std::unexpected(std::move(old_record.error()));
  auto parts = split_item_file(path, old_text);
  if (!parts) return std::unexpected(std::move(parts.error()));
  // The body is the end of the file, so whatever precedes its length is front matter, delimiters
  // included.
  const std::string_view front = old_text.substr(0, old_text.size() - parts->body.size());
  const std::string_view body = parts->body;

  const auto section = parse_comments_section(body);
  const std::string_view before_section = section ? body.substr(0, section->start) : body;
  // The tail starts at the comments section, or at the end of the body when there is none. A
  // stored answers block before that point moves the start back, so the tail then covers both.
  std::size_t tail_start = section ? section->start : body.size();
  if (const auto answers = split_template_answers(before_section)) {
    tail_start = answers->before.size();
  }
  const std::string_view tail = body.substr(tail_start);

  std::string rendered = render_body(content, !tail.empty());
  std::string text = fmt::format("{}{}{}", front, rendered, tail);
  // Unchanged text skips the checks below.
  if (text == old_text) return text;

  const std::string_view new_body = std::string_view(text).substr(front.size());
  const auto new_section = parse_comments_section(new_body);
  // Where the comments section must start in the new body: after the rendered content, plus its
  // old distance into the tail. With 40 rendered bytes, a tail from 100 and a section at 130, that
  // is 70. Any other position, or a section where there was none, means the content itself is
  // being read as comments.
  const std::optional<std::size_t> meant =
      section ? std::optional(rendered.size() + (section->start - tail_start)) : std::nullopt;
  const std::optional<std::size_t> found =
      new_section ? std::optional(new_section->start) : std::nullopt;
  if (meant != found) {
    return cannot_represent_content(
        path,
        fmt::format("it ends in a `{}` section of comment blocks, which this source reads as the "
                    "task's comments rather than its content",
                    kCommentsHeading),
        "change that heading in the content");
  }

  // Checks only the part ahead of the real comments section, or the whole body when there is no
  // section.
  if (body_part_holds_comments(new_body.substr(0, found.value_or(new_body.size())))) {
    return cannot_represent_content(path, kContentHoldsCommentsReason,
                                    "change that heading or that marker line in the content");
  }

  auto new_record = parse_task_file(source, false, path, text);
  if (!new_record) return std::unexpected(std::move(new_record.error()));

  // Content can also end in something that parses as an answers block, so the stored answers must
  // be the same before and after the edit.
  auto old_answers = read_stored_answers(true, path, old_text);
  if (!old_answers) return std::unexpected(std::move(old_answers.error()));
  auto new_answers = read_stored_answers(true, path, text);
  if (!new_answers) return std::unexpected(std::move(new_answers.error()));
  if (!same_answers(*old_answers, *new_answers)) {
    return cannot_represent_content(path,
                                    "it ends in what this source reads as its own stored answers "
                                    "block",
                                    "change how the content ends");
  }

  // Absent content counts as empty here, so writing an empty string passes even if the parser
  // reports no content.
  const std::string read_back = new_record->content.value_or("");
  if (read_back != content) {
    return cannot_represent_content(
        path,
        fmt::format("it would read back as {} rather than as itself",
                    platform::quoted_form(read_back)),
        "end the content with something other than a lone carriage return");
  }

  if (new_record->title != old_record->title) {
    return cannot_represent_content(
        path,
        fmt::format("this task has no `title:` in its front matter, so it is titled {} by its "
                    "content, and this content would title it {}",
                    platform::quoted_form(old_record->title),
                    platform::quoted_form(new_record->title)),
        "give the task a `title:` in its front matter, or keep its heading");
  }
  return text;
}

// Applies the differences between the two tasks to the text and returns it without writing
// anything. Fields that are equal in both are not touched, so their existing formatting survives.
// Each edit works on the result of the one before, and the first failure ends the whole edit.
FileResult<std::string> edit_file_for_update(
    const LocalMdSource& source, const fs::path& path, std::string_view old_text,
    const api::Task& old_task, const api::Task& new_task,
    const std::optional<std::vector<api::DependencyEdge>>& dependencies) {
  std::string text(old_text);

  // A new task without content leaves the body alone; it does not clear it.
  if (new_task.content && new_task.content != old_task.content) {
    auto edited = set_content_in_text(source, path, text, *new_task.content);
    if (!edited) return edited;
    text = std::move(*edited);
  }
  // Replaces `text` only once an edit succeeds; a value of nullopt removes the field.
  const auto field = [&](std::string_view name,
                         const std::optional<std::string>& value) -> FileResult<void> {
    auto edited = edit_field(path, text, name, value);
    if (!edited) return std::unexpected(std::move(edited.error()));
    text = std::move(*edited);
    return {};
  };

  if (new_task.title != old_task.title) {
    if (auto edited = field("title", yaml_scalar_text(new_task.title)); !edited) {
      return std::unexpected(std::move(edited.error()));
    }
  }
  if (new_task.status != old_task.status) {
    if (auto edited = field("status", yaml_scalar_text(new_task.status.name)); !edited) {
      return std::unexpected(std::move(edited.error()));
    }
  }
  if (new_task.priority != old_task.priority) {
    const char* word = priority_text(new_task.priority);
    if (auto edited =
            field("priority", word != nullptr ? std::optional<std::string>(word) : std::nullopt);
        !edited) {
      return std::unexpected(std::move(edited.error()));
    }
  }
  if (new_task.delivers != old_task.delivers) {
    const auto value = new_task.delivers.empty()
                           ? std::nullopt
                           : std::optional<std::string>(id_list_text(new_task.delivers));
    if (auto edited = field("delivers", value); !edited) {
      return std::unexpected(std::move(edited.error()));
    }
  }
  // Absent dependencies leave `depends_on` as it is, while an empty list removes the field.
  if (dependencies) {
    // Each edge's far end as written: `<source>:<native>` when qualified.
    const auto value = dependencies->empty() ? std::nullopt
                                             : std::optional<std::string>(render_dependencies_json(
                                                   api::written_dependencies(*dependencies)));
    if (auto edited = field("depends_on", value); !edited) {
      return std::unexpected(std::move(edited.error()));
    }
  }

  // The union of old and new keys covers additions, changes and removals in one pass, in sorted
  // key order.
  std::set<std::string, std::less<>> keys;
  for (const auto& [key, value] : old_task.metadata) keys.insert(key);
  for (const auto& [key, value] : new_task.metadata) keys.insert(key);
  for (const std::string& key : keys) {
    const auto before = old_task.metadata.find(key);
    const auto after = new_task.metadata.find(key);
    const bool held_before = before != old_task.metadata.end();
    const bool held_after = after != new_task.metadata.end();
    if (held_before && held_after && platform::json_equal(before->second, after->second)) continue;
    if (!held_before && !held_after) continue;
    auto edited =
        edit_metadata_block(text, key, held_after ? std::optional(after->second) : std::nullopt);
    if (!edited) {
      return refused(fmt::format(
          "{}: cannot {} the metadata key `{}` without changing anything else: {}; next: {}",
          path.string(), held_after ? "set" : "remove", key, edited.error().message,
          edited.error().next));
    }
    text = std::move(*edited);
  }
  return text;
}

// Returns nullopt when no file exists for the id, which is distinct from an error. The steps
// depend on their order: the lock comes before the read, and the read-back check before the
// replacement.
api::SourceResult<std::optional<api::TaskUpdateOutcome>> update_task_in_place(
    const LocalMdSource& source, const api::NativeId& id, const api::TaskUpdate& update) {
  if (auto conflict = api::check_metadata_set_remove(update); !conflict) {
    return std::unexpected(std::move(conflict.error()));
  }
  // A copy, because the status name is swapped for the word this source writes, so later
  // comparisons use the same spelling as the file.
  api::TaskUpdate asked = update;
  if (asked.status) {
    auto word = written_status_word(source.status_mapping(), *asked.status);
    if (!word) return std::unexpected(std::move(word).error());
    asked.status->name = std::move(*word);
  }
  if (asked.delivers) {
    if (auto checked = check_write_links(source, "delivers", id, *asked.delivers); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
  }

  auto path = locate_item_file(source.root(), ItemKind::task, id);
  if (!path) return std::unexpected(std::move(path.error()));
  if (!*path) return std::nullopt;
  // One writer of this file at a time, from this read to the replacement.
  auto lock = lock_item_file(**path);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto file = read_item_file(**path);
  if (!file) return std::unexpected(std::move(file.error()));
  auto record = parse_task_file(source, false, **path, file->text);
  if (!record) return std::unexpected(std::move(record.error()));
  // Copied out now because the record is moved from on the next line.
  const std::vector<api::DependencyEdge> held_edges = record->dependencies;
  const api::Task old_task = task_from_record(std::move(*record));
  const api::Task new_task = api::apply_task_update(old_task, asked);

  // Stays empty when the update names no dependencies or names exactly the ones already held, so
  // `depends_on` is then neither rewritten nor reported as written.
  std::optional<std::vector<api::DependencyEdge>> requested;
  if (asked.depends_on) {
    auto anchored = anchored_on(old_task.id, *asked.depends_on);
    if (anchored != held_edges) requested = std::move(anchored);
  }

  auto text = edit_file_for_update(source, **path, file->text, old_task, new_task, requested);
  if (!text) return std::unexpected(std::move(text.error()));
  // No edit was needed, so the file is not replaced and the outcome lists no written fields.
  if (*text == file->text) {
    return api::TaskUpdateOutcome{old_task, {}, old_task.delivers};
  }

  // Parses the edited text before it is saved, to prove that it yields the intended task and
  // nothing else.
  auto edited = parse_task_file(source, false, **path, *text);
  if (!edited) return std::unexpected(std::move(edited.error()));
  // Must be computed before the next line moves the record away. Without requested edges there is
  // nothing to compare here.
  const bool edges_hold = !requested || edited->dependencies == *requested;
  if (!edges_hold || !same_task_but_version(task_from_record(std::move(*edited)), new_task)) {
    return refused(fmt::format(
        "{}: cannot update this task without changing more than the update names: the edited "
        "file would read back otherwise; next: tidy the file's front matter by hand, one `key: "
        "value` entry to a line, and update it again",
        (*path)->string()));
  }

  // Passes along the identity taken when the file was read under the lock.
  if (auto written = replace_keeping_mode(**path, *text, file->identity); !written) {
    return std::unexpected(std::move(written.error()));
  }
  // The reported task comes from the file as it now stands, not from the one computed in memory.
  auto reread = read_item_record_at(source, ItemKind::task, **path);
  if (!reread) return std::unexpected(std::move(reread.error()));
  api::Task landed = task_from_record(std::move(*reread));
  api::TaskUpdateOutcome outcome;
  outcome.written = api::changed_update_fields(asked, old_task, landed);
  // Added by hand because the edges are tracked in `requested`, apart from the tasks being
  // compared.
  if (requested) outcome.written.insert(api::UpdatedField::depends_on);
  outcome.delivers_before = old_task.delivers;
  outcome.task = std::move(landed);
  return outcome;
}

}  // namespace veltrax::local_md
