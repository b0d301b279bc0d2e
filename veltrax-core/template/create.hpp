// Creating a task, a document or a project from a body given as it is or
// rendered from a template (item.hpp). A rendered item records its
// provenance under `veltrax.template`, and a source that keeps them stores
// the answers beside it. Every create passes the write boundary before it
// writes, writes once, and reads the item back.
//
// A task is placed by the named source's routes and keeps the tasks it
// delivers in step; a document and a project are written to the named
// source, and replace the item of their id when the source holds one.
//
// A create that fails after its write landed says which item it wrote
// (`CreateError::landed`), so that the command can tell the user that
// running it again would create another.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "veltrax-core/engine/copy/records.hpp"
#include "veltrax-core/engine/engine.hpp"
#include "veltrax-core/engine/error.hpp"
#include "veltrax-core/global_id.hpp"
#include "veltrax-core/template/item.hpp"
#include "veltrax-plugin-api/asset.hpp"
#include "veltrax-plugin-api/work.hpp"

namespace veltrax::core {

struct CreateError {
  EngineError error;
  // The item written before the step that failed; none when nothing was.
  std::optional<GlobalId> landed;
};

// What a task and a document are both created from.
struct ItemCreateFields {
  std::string source;
  // A native id in the named source.
  std::string project;
  std::vector<api::Repository> repositories;
  // The caller's own entries.
  api::Metadata metadata;
  ItemBody body;
  std::string title;
  std::vector<std::string> labels;
  api::Classification classification = api::Classification::public_;
};

struct TaskCreateRequest : ItemCreateFields {
  std::optional<api::StatusCategory> status;
  std::vector<GlobalId> depends_on;
  std::vector<GlobalId> delivers;
  std::vector<api::AssetPayload> assets;
};

struct TaskCreated {
  GlobalId id;
  std::vector<Delivered> delivered;
};

std::expected<TaskCreated, CreateError> create_task_from_template(const Engine& engine,
                                                                  const TaskCreateRequest& request);

struct DocumentCreateRequest : ItemCreateFields {
  // Write under this id, replacing a document the source holds by it.
  std::optional<std::string> id;
  std::vector<api::AssetPayload> assets;
};

// The document's qualified id.
std::expected<GlobalId, CreateError> create_document_from_template(
    const Engine& engine, const DocumentCreateRequest& request);

struct ProjectCreateRequest {
  std::string source;
  std::string id;
  std::string title;
  std::optional<api::StatusCategory> status;
  // Absent when none were given.
  std::optional<std::vector<std::string>> labels;
  std::optional<std::vector<api::Repository>> repositories;
  api::Metadata metadata;
  std::optional<api::Classification> classification;
  ItemBody body;
};

// The project's qualified id, once read back from the source.
std::expected<GlobalId, CreateError> create_project_from_template(
    const Engine& engine, const ProjectCreateRequest& request);

}  // namespace veltrax::core
