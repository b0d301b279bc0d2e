// The `config` block of a Markdown folder source, read from a parsed JSON
// value (object or array form) and published as a JSON Schema; and the status
// words this source writes and accepts for a category.
//
// Reading refuses with the generic reader texts ("missing field `root`",
// "invalid type: ...") and never with a position, since the block reaches
// the factory as a value. Nothing here touches the file system: the root is
// canonicalised when the source is built (source.hpp).
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "veltrax-plugin-api/error.hpp"
#include "veltrax-plugin-api/json_read.hpp"
#include "veltrax-plugin-api/status_mapping.hpp"
#include "veltrax-plugin-api/work.hpp"

namespace veltrax::local_md {

// Status word to category, held in byte order of the words.
using StatusMapping = std::map<std::string, api::StatusCategory, std::less<>>;

// The ten words used when a configuration sets no `status_mapping`.
StatusMapping default_status_mapping();

struct LocalMdConfig {
  // As configured; the configuration has already joined a relative value
  // onto the folder of the document that set it.
  std::string root;
  // Replaces the default whole when configured.
  StatusMapping status_mapping = default_status_mapping();

  friend bool operator==(const LocalMdConfig&, const LocalMdConfig&) = default;
};

// Object form, or an array of at most two elements (`root`, then optionally
// `status_mapping`); members of other names are refused.
bool read_json(api::JsonReader& in, LocalMdConfig& out);

// The whole block from a parsed value, or the reader's refusal text.
std::expected<LocalMdConfig, std::string> read_local_md_config(nlohmann::json value);

// The reader's refusal of `value` as the block's `status_mapping` (status
// word to category, replacing the default words); none when it reads.
std::optional<api::StatusMappingRefusal> status_mapping_refusal(const nlohmann::json& value);

// The JSON Schema (draft 2020-12) of the block, built afresh on each call.
nlohmann::json local_md_config_schema();

// The mapping a source holds: every configured word lower-cased (full
// Unicode). Of two words that lower-case alike, the later in byte order of
// the configured words wins.
StatusMapping lower_case_status_mapping(const StatusMapping& configured);

// The word written for `category`: of the words mapping to it, the one equal
// to the category's word with each "-" as a space, else the one equal to the
// category's word, else the first in byte order; with none, the category's
// word itself.
std::string status_word_for(const StatusMapping& mapping, api::StatusCategory category);

// Whether `word` reads back as `wanted` under `mapping` (a lower-cased
// mapping; a word it lacks reads as `unknown`); otherwise the `refused` error
// saying how to map it.
std::expected<void, api::SourceError> check_status_word(const StatusMapping& mapping,
                                                        std::string_view word,
                                                        api::StatusCategory wanted);

// The word a write of `status` puts in a file: a status named by its
// category's own word ("in-progress") that this folder reads otherwise is
// written in the folder's word for that category, as a status set writes
// it; any other name is kept. Then checked with `check_status_word`.
std::expected<std::string, api::SourceError> written_status_word(const StatusMapping& mapping,
                                                                 const api::Status& status);

}  // namespace veltrax::local_md
