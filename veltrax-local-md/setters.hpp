// Single-field writes of the Markdown folder source: a task's status,
// priority, content and `delivered_by`, and one metadata key of a task, a
// project or a document. Each finds the item's file, decides whether
// anything changes, edits the text in place (editors.hpp, update.hpp),
// checks that the edited text reads back as meant, and replaces the file;
// every other byte stays. An id with no file is an answer (none), not a
// failure.
//
// Each holds the file's lock from its first read to the replacement, and the
// replacement refuses when another process changed the file in between. No
// change token is compared.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "veltrax-local-md/files.hpp"
#include "veltrax-plugin-api/source.hpp"

namespace veltrax::local_md {

class LocalMdSource;

// The status as it stands after the call: unchanged (with its own word) when
// the category already holds, else the word this source writes for it.
api::SourceResult<std::optional<api::Status>> set_status_in_place(const LocalMdSource& source,
                                                                  const api::NativeId& id,
                                                                  api::StatusCategory category);

// The priority read back; `none` removes the entry.
api::SourceResult<std::optional<api::Priority>> set_priority_in_place(const LocalMdSource& source,
                                                                      const api::NativeId& id,
                                                                      api::Priority priority);

// The id written; the file is left alone when the content is already that.
api::SourceResult<std::optional<api::NativeId>> set_content_in_place(const LocalMdSource& source,
                                                                     const api::NativeId& id,
                                                                     const std::string& content);

// The list written (an empty one removes the entry); the file is replaced
// even when the list is unchanged.
api::SourceResult<std::optional<std::vector<api::TaskRef>>> set_delivered_by_in_place(
    const LocalMdSource& source, const api::NativeId& id, const std::vector<api::TaskRef>& list);

// The item as read after the call. Refuses (`refused`) a value that does
// not read back through YAML as itself, a metadata block the line editor
// cannot edit, and an edit after which the item would read differently in
// anything but that key.
api::SourceResult<std::optional<api::Task>> set_task_metadata_in_place(const LocalMdSource& source,
                                                                       const api::NativeId& id,
                                                                       std::string_view key,
                                                                       const nlohmann::json& value);
api::SourceResult<std::optional<api::Project>> set_project_metadata_in_place(
    const LocalMdSource& source, const api::NativeId& id, std::string_view key,
    const nlohmann::json& value);
api::SourceResult<std::optional<api::Document>> set_document_metadata_in_place(
    const LocalMdSource& source, const api::NativeId& id, std::string_view key,
    const nlohmann::json& value);

}  // namespace veltrax::local_md
