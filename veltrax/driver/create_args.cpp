/*
 * Turns the flags of the create verbs into the values a create request is built from. Both resolve
 * functions check the source first, then share one helper for repositories, metadata and body, and
 * return the first refusal met. An item create also settles which project it is filed under, which
 * needs the checked source. Assets are read by a separate function that checks every name before
 * it opens a file.
 */
#include "veltrax/driver/create_args.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "veltrax-core/global_id.hpp"
#include "veltrax/driver/query_args.hpp"
#include "veltrax/driver/update_args.hpp"
#include "veltrax/render/output.hpp"

namespace veltrax::driver {
namespace {

using cli::render::refusal;

// unique_ptr skips its deleter for a null pointer, so fclose is not reached when the open failed.
struct AssetFileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// Returns the file's bytes, or the system's error text. errno is cleared before each call because
// the C library need not set it on failure; if it is still 0, EIO supplies a message in place of
// "success".
std::expected<std::string, std::string> read_asset_file(const cli::Path& path) {
  errno = 0;
  std::unique_ptr<std::FILE, AssetFileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return std::unexpected(std::strerror(errno != 0 ? errno : EIO));
  std::string bytes;
  char buffer[1 << 16];
  for (;;) {
    errno = 0;
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, file.get());
    bytes.append(buffer, got);
    // A full buffer means there may be more; a short read means end of file or an error, which
    // ferror tells apart. A file of 150000 bytes takes reads of 65536, 65536 and 18928; one of
    // exactly 65536 takes a second read of 0.
    if (got == sizeof buffer) continue;
    if (std::ferror(file.get())) return std::unexpected(std::strerror(errno != 0 ? errno : EIO));
    return bytes;
  }
}

// The path's final component; empty for one that has none (such as one
// ending in ".."), or one that is not UTF-8.
std::string asset_base_name(const cli::Path& path) {
  const std::string name = path.filename().string();
  // The empty result is not refused here: read_asset_arguments passes it to validate_asset_name
  // like any other name.
  if (name == ".." || name == "." || core::utf8_fault(name)) return {};
  return name;
}

// Settles what `--project` means when creating in source work: 12 is not a qualified id and is
// kept, work:12 becomes 12, and home:12 is refused if home is configured.
std::expected<std::string, Failure> project_of(const cli::CreateItemArgs& args,
                                               const std::string& source,
                                               const std::vector<std::string>& configured) {
  auto qualified = core::GlobalId::from_str(args.project);
  if (!qualified) return args.project;
  if (qualified->source == source) return qualified->native;
  // A prefix that names no configured source is not taken as a source at all: the whole text,
  // colon included, is used as the project.
  if (std::find(configured.begin(), configured.end(), qualified->source) == configured.end()) {
    return args.project;
  }
  return std::unexpected(refusal(
      "project-in-another-source",
      fmt::format("--project {}: that project is in source {}, and this creates in {}; an item is "
                  "filed under a project of its own source\nnext: name a project of {}, or create "
                  "the item in {}.",
                  args.project, qualified->source, source, source, qualified->source)));
}

// An empty optional compares unequal to Private, so an absent flag gives public.
api::Classification classification_of(std::optional<cli::Classification> given) {
  return given == cli::Classification::Private ? api::Classification::private_
                                               : api::Classification::public_;
}

}  // namespace

// Returns the name as text once its form is accepted; whether such a source is configured is not
// tested here.
std::expected<std::string, Failure> parse_source_argument(std::string_view text) {
  auto name = api::SourceName::create(text);
  if (name) return name->str();
  return std::unexpected(refusal(
      "invalid-source-name",
      fmt::format("{}: {}\nnext: name a configured source — `veltrax sources list` reports them.",
                  text, name.error().message.value_or(std::string()))));
}

// Keeps the order given and stops at the first bad origin, quoting that text in the refusal.
std::expected<std::vector<api::Repository>, Failure> repositories_arg(
    const std::vector<std::string>& texts) {
  std::vector<api::Repository> repositories;
  for (const std::string& text : texts) {
    auto repository = api::parse_repository_origin(text);
    if (!repository) {
      return std::unexpected(refusal(
          "invalid-repository",
          fmt::format("--repository {}: {}\nnext: name it by its normalized origin, such as "
                      "github.com/owner/name.",
                      text, repository.error())));
    }
    repositories.push_back(std::move(*repository));
  }
  return repositories;
}

std::expected<api::Metadata, Failure> metadata_map_arg(const std::vector<std::string>& texts) {
  auto entries = metadata_entries_arg(texts);
  if (!entries) return std::unexpected(std::move(entries).error());
  api::Metadata metadata;
  // Should two entries with one key reach this loop, the later value replaces the earlier.
  for (auto& [key, value] : *entries) metadata.insert_or_assign(key.str(), std::move(value));
  return metadata;
}

// Works in two passes: all names are validated and compared first, then the files are read. A bad
// or repeated name is therefore refused without reading any file, and the first unreadable file
// discards the payloads already read.
std::expected<std::vector<api::AssetPayload>, Failure> read_asset_arguments(
    const std::vector<cli::Path>& paths) {
  std::vector<api::AssetName> names;
  for (std::size_t at = 0; at < paths.size(); ++at) {
    auto name = api::validate_asset_name(asset_base_name(paths[at]));
    if (!name) {
      return std::unexpected(refusal(
          "asset-name", fmt::format("--asset {}: {}\nnext: rename the file to a bare name ending "
                                    "in one of those extensions, and reference it as "
                                    "`![alt](./<name>)`.",
                                    paths[at].string(), name.error())));
    }
    // Each path adds exactly one name, so names[before] belongs to paths[before] and the refusal
    // can show both paths. icons/logo.png and old/logo.png clash here because both reduce to
    // logo.png.
    for (std::size_t before = 0; before < names.size(); ++before) {
      if (names[before] == *name) {
        return std::unexpected(
            refusal("asset-given-twice",
                    fmt::format("--asset {} and --asset {} have one base name, {}, and an asset "
                                "is stored under its base name\nnext: rename one of the two files.",
                                paths[before].string(), paths[at].string(), name->text())));
      }
    }
    names.push_back(std::move(*name));
  }
  std::vector<api::AssetPayload> assets;
  for (std::size_t at = 0; at < paths.size(); ++at) {
    auto bytes = read_asset_file(paths[at]);
    if (!bytes) {
      return std::unexpected(refusal(
          "asset-unreadable",
          fmt::format("--asset {}: the file could not be read: {}\nnext: name an image file this "
                      "process can read.",
                      paths[at].string(), bytes.error())));
    }
    // names[at] still matches paths[at], as the first pass returned early unless every path had
    // its name.
    assets.push_back(api::new_asset_payload(names[at], std::move(*bytes)));
  }
  return assets;
}

// Copies paths and answers across as text without opening or checking them. Flags not given leave
// their fields at the default, and search paths and variables keep their command-line order.
core::ItemBodyArgs item_body_args(const cli::CreateBodyArgs& args) {
  core::ItemBodyArgs body;
  if (args.template_) body.template_file = args.template_->string();
  for (const cli::Path& path : args.search_path) body.search_path.push_back(path.string());
  if (args.template_loader) body.template_loader = args.template_loader->string();
  if (args.answers) body.answers = args.answers->string();
  for (const cli::VarAnswer& var : args.var) body.vars.emplace_back(var.name, var.value);
  if (args.body_file) body.body_file = args.body_file->string();
  return body;
}

namespace {

// The repositories, metadata and body every create verb takes, converted in
// that order (the first refusal wins); source and project are left empty.
std::expected<CreateTarget, core::TemplateOutcome> resolve_item_values(
    const std::vector<std::string>& repository, const std::vector<std::string>& metadata_texts,
    const cli::CreateBodyArgs& body_args, bool interactive, platform::Terminal& terminal) {
  auto repositories = repositories_arg(repository);
  if (!repositories) return std::unexpected(std::move(repositories).error());
  auto metadata = metadata_map_arg(metadata_texts);
  if (!metadata) return std::unexpected(std::move(metadata).error());
  // Comes last because it is the step given the terminal and the interactive flag: bad
  // repositories or metadata are refused before it starts.
  auto body = core::resolve_item_body(item_body_args(body_args), interactive, terminal);
  if (!body) return std::unexpected(std::move(body).error());
  // Filled by position, so the two empty braces are source and project; the order of the fields in
  // CreateTarget matters here.
  return CreateTarget{{}, {}, std::move(*repositories), std::move(*metadata), std::move(*body)};
}

}  // namespace

// The source must be checked before the project, because project_of compares the project's prefix
// with it. Both are written into the target at the end, after the shared helper has succeeded.
std::expected<CreateTarget, core::TemplateOutcome> resolve_create_target(
    const cli::CreateItemArgs& args, const std::vector<std::string>& configured, bool interactive,
    platform::Terminal& terminal) {
  auto source = parse_source_argument(args.source);
  if (!source) return std::unexpected(std::move(source).error());
  auto project = project_of(args, *source, configured);
  if (!project) return std::unexpected(std::move(project).error());
  auto target =
      resolve_item_values(args.repository, args.metadata, args.body, interactive, terminal);
  if (!target) return std::unexpected(std::move(target).error());
  target->source = std::move(*source);
  target->project = std::move(*project);
  return target;
}

// Has no project step, since the thing being created is itself a project. The shared helper's
// CreateTarget serves only as a carrier, and its empty source and project are not read.
std::expected<core::ProjectCreateRequest, core::TemplateOutcome> resolve_project_create_target(
    const cli::ProjectCreateArgs& args, bool interactive, platform::Terminal& terminal) {
  auto source = parse_source_argument(args.source);
  if (!source) return std::unexpected(std::move(source).error());
  auto values =
      resolve_item_values(args.repository, args.metadata, args.body, interactive, terminal);
  if (!values) return std::unexpected(std::move(values).error());

  core::ProjectCreateRequest request;
  request.source = std::move(*source);
  request.id = args.id;
  request.title = args.title;
  // Optional fields are set only when their flag was given, so the request can tell "not given"
  // from a value. Classification is guarded for this reason: classification_of alone would turn an
  // absent flag into public.
  if (args.status) request.status = api_status(*args.status);
  if (!args.label.empty()) request.labels = args.label;
  if (!args.repository.empty()) request.repositories = std::move(values->repositories);
  // Unlike the fields around it, metadata is assigned even when no entry was given, and is then an
  // empty map.
  request.metadata = std::move(values->metadata);
  if (args.classification) request.classification = classification_of(args.classification);
  request.body = std::move(values->body);
  return request;
}

}  // namespace veltrax::driver
