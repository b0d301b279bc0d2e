// A task update made in place: only the front-matter entries the update
// changes, and the content when it changes, are rewritten (editors.hpp);
// key order, YAML comments, quoting, the stored answers block and the
// comments section keep their bytes. The edited text is read back, and must
// give exactly the task the update asked for, before the file is replaced.
//
// The update holds the file's lock from its read to the replacement, and the
// replacement refuses when another process changed the file in between.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltrax-local-md/files.hpp"
#include "veltrax-plugin-api/source.hpp"

namespace veltrax::local_md {

class LocalMdSource;

// The YAML writer's text of one string, trailing white space removed:
// quoted only where YAML would read something else.
std::string yaml_scalar_text(std::string_view text);

// The ids as a compact JSON array of strings: ["a","md:b"].
std::string id_list_text(const std::vector<api::TaskRef>& ids);

// The task file's text with its content replaced by `content` and
// everything else (front matter, stored answers, comments) kept. Refuses
// (`refused`) a content that would not read back as itself: one that ends in
// a comments section or an answers block, one ending in a lone "\r", one
// that would retitle a task titled by its heading. A file that does not read
// as a task fails as reading it fails.
FileResult<std::string> set_content_in_text(const LocalMdSource& source,
                                            const std::filesystem::path& path,
                                            std::string_view old_text, const std::string& content);

// The task file's text after an update from `old_task` (read from
// `old_text`) to `new_task`, each changed field edited in place; the
// `depends_on` entry is rewritten only when `dependencies` are given. Writes
// nothing.
FileResult<std::string> edit_file_for_update(
    const LocalMdSource& source, const std::filesystem::path& path, std::string_view old_text,
    const api::Task& old_task, const api::Task& new_task,
    const std::optional<std::vector<api::DependencyEdge>>& dependencies);

// Changes what `update` names on the task `id`; none when no file has it.
// Writes nothing when the file would not change.
api::SourceResult<std::optional<api::TaskUpdateOutcome>> update_task_in_place(
    const LocalMdSource& source, const api::NativeId& id, const api::TaskUpdate& update);

// Whether two metadata maps hold the same keys with the same JSON values
// (1 is not 1.0).
bool same_metadata(const api::Metadata& a, const api::Metadata& b);

// Whether two tasks are equal in every field but the change token, metadata
// values compared as JSON values (1 is not 1.0).
bool same_task_but_version(const api::Task& a, const api::Task& b);
// Equality in every field, metadata values compared as JSON values.
bool same_project(api::Project a, api::Project b);
bool same_document(api::Document a, api::Document b);

}  // namespace veltrax::local_md
