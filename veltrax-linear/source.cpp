/*
 * Builds the source object from its configuration block and guards the state its requests share.
 * The plug-in passes a block through reading, the status clash check, the key lookup and the
 * endpoint and client setup, and the first step that fails ends the build with its error. Once
 * built, the source keeps a team context and a team refusal behind one mutex; a context is
 * replaced whole, not edited, so a reader can use its reference without the lock. Item locks come
 * from a space fixed at construction, while the clock may be changed later.
 */
#include "veltrax-linear/source.hpp"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/ascii.hpp"
#include "platform/json_write.hpp"
#include "platform/quoted.hpp"
#include "platform/unicode.hpp"

namespace veltrax::linear {

namespace {

using api::SourceError;

constexpr std::array<api::ItemKind, 2> kLinearMappedKinds{api::ItemKind::task,
                                                          api::ItemKind::project};

// The name an entry gives one kind, if any.
const api::StatusName* linear_entry_name(const api::StatusMappingEntry& entry, api::ItemKind kind) {
  // Null means the entry gives this kind no name: it has none at all, or its per-kind form leaves
  // this kind out. A bare name counts for both kinds. The pointer leads into `entry` and lasts no
  // longer than it.
  if (!entry.names) return nullptr;
  if (const auto* both = std::get_if<api::StatusName>(&*entry.names)) return both;
  const auto& per_kind = std::get<api::StatusNamesPerKind>(*entry.names);
  const auto& name = kind == api::ItemKind::task ? per_kind.task : per_kind.project;
  return name ? &*name : nullptr;
}

// Two categories of one kind mapped to one name could not read back apart.
SourceResult<void> check_linear_status_clashes(std::string_view source,
                                               const api::StatusMapping& mapping) {
  for (const api::ItemKind kind : kLinearMappedKinds) {
    std::vector<std::pair<api::StatusCategory, const api::StatusName*>> taken;
    for (const api::StatusMappingEntry& entry : mapping.entries) {
      const api::StatusName* name = linear_entry_name(entry, kind);
      if (name == nullptr) continue;
      for (const auto& [earlier_category, earlier] : taken) {
        if (platform::equals_ignoring_ascii_case(earlier->str(), name->str())) {
          return std::unexpected(SourceError::config(fmt::format(
              "source {}: status_mapping sends both {} and {} to the {} status {}; one name "
              "cannot read back as two categories, so map one of them to another name",
              source, api::word(earlier_category), api::word(entry.category),
              kind == api::ItemKind::task ? "task" : "project",
              platform::quoted_form(name->str()))));
        }
      }
      taken.emplace_back(entry.category, name);
    }
  }
  return {};
}

// What names the team this source reaches: the start of its cache remote.
std::string linear_remote_text(const LinearConfig& config) {
  // An unset team leaves the second line empty and does not drop it, so the settings the cache
  // remote appends keep their place.
  return fmt::format("{}\n{}", config.endpoint, config.team.value_or(""));
}

}  // namespace

// Members are initialised in the order the class declares them, so `name_` and `endpoint_` are
// filled when `item_locks_` reads them. It has to read the members and not `parts`, whose values
// have been moved out by then.
LinearSource::LinearSource(Parts parts)
    : name_(std::move(parts.name)),
      config_(std::move(parts.config)),
      endpoint_(std::move(parts.endpoint)),
      http_(std::move(parts.http)),
      api_key_(std::move(parts.api_key)),
      clock_(std::move(parts.clock)),
      item_locks_(
          api::ItemLockSpace::of(name_, kLinearKind, api::endpoint_lock_remote(endpoint_))) {}

// The clock is dereferenced at each call, so one set later applies to later locks, and it must not
// be null.
SourceResult<api::ItemLock> LinearSource::lock_item(std::string_view id) const {
  return api::lock_item(item_locks_, id, *clock_);
}

SourceResult<api::WriteHold> LinearSource::hold_for_write(const api::NativeId& id,
                                                          api::LockWait wait) {
  auto locked = api::lock_item(item_locks_, id, *clock_, wait);
  if (!locked) return std::unexpected(std::move(locked.error()));
  // With a wait the call can succeed and still give no lock; that is no error but a hold without a
  // lock, marked by the flag.
  if (!*locked) return api::WriteHold{std::nullopt, true};
  return api::WriteHold{std::move(*locked), false};
}

SourceResult<std::optional<api::ItemLock>> LinearSource::lock_target(
    const std::optional<api::NativeId>& target) const {
  // No target is a success without a lock. Otherwise the lock passes to the caller, who has to
  // keep it until the write is over.
  if (!target) return std::nullopt;
  auto locked = lock_item(*target);
  if (!locked) return std::unexpected(std::move(locked.error()));
  return std::move(*locked);
}

std::shared_ptr<const TeamContext> LinearSource::cached_team_context() const {
  std::lock_guard lock(team_mutex_);
  return team_context_;
}

// Both changes happen under one lock, so that storing a resolved team does not leave an old
// refusal behind.
void LinearSource::store_team_context(std::shared_ptr<const TeamContext> context) const {
  std::lock_guard lock(team_mutex_);
  team_context_ = std::move(context);
  team_refusal_.reset();
}

std::optional<api::SourceError> LinearSource::team_refusal() const {
  std::lock_guard lock(team_mutex_);
  return team_refusal_;
}

void LinearSource::keep_team_refusal(api::SourceError refusal) const {
  std::lock_guard lock(team_mutex_);
  team_refusal_ = std::move(refusal);
}

void LinearSource::forget_team_context() {
  std::lock_guard lock(team_mutex_);
  team_context_.reset();
}

void LinearSource::remember_created_status(const CreatedStatus& created) {
  std::lock_guard lock(team_mutex_);
  if (!team_context_) return;
  // A context once shared never changes: the change goes to a copy, and
  // readers holding the earlier one keep it as it was.
  auto changed = std::make_shared<TeamContext>(*team_context_);
  // The lock is held from the copy to the swap; otherwise a context stored in between would be
  // overwritten by one built from the older copy.
  push_status_node(*changed, created);
  team_context_ = std::move(changed);
}

api::Capabilities LinearSource::capabilities() {
  api::Capabilities c;
  // The pointers lead to members of `c`, so one assignment marks all that are listed; a member
  // left out keeps its default.
  for (api::Support* member :
       {&c.projects, &c.documents, &c.comments, &c.assets, &c.priority, &c.filter_by_priority,
        &c.filter_by_comment_activity, &c.filter_by_metadata, &c.filter_by_origin, &c.orphan_tasks,
        &c.filter_by_label, &c.filter_by_status, &c.search_title, &c.search_content}) {
    *member = api::Support::native;
  }
  c.task_dependencies = api::DependencySupport::both_directions;
  c.project_dependencies = api::DependencySupport::both_directions;
  c.max_page_size = 100;
  return c;
}

api::ChangeTokenCaveat LinearSource::change_token_caveat() {
  return {std::string(kLinearChangeTokenCaveat), std::string(kLinearChangeTokenCaveat)};
}

SourceResult<std::unique_ptr<LinearSource>> new_linear_source(std::string name, LinearConfig config,
                                                              const api::CredentialLookup& lookup) {
  // Checked before the key is looked up, so a mapping error is reported even when the variable is
  // unset.
  if (auto checked = check_linear_status_clashes(name, config.status_mapping); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // An empty lookup function counts as an unset variable. Unset, empty and blank values end in the
  // same error, which names the variable and not its value.
  std::optional<std::string> found = lookup ? lookup(config.api_key_env) : std::nullopt;
  platform::WipedText key(found.value_or(""));
  if (found) platform::wipe_string(*found);
  if (platform::is_blank(key.view())) {
    return std::unexpected(
        SourceError::auth(fmt::format("set environment variable {}", config.api_key_env)));
  }
  // The key is sent as a header as it stands; a line break would start
  // another header.
  if (!platform::check_header_value(key.view())) {
    return std::unexpected(SourceError::auth(
        fmt::format("the value of environment variable {} holds a line break or another control "
                    "character, so it cannot be sent as a header",
                    config.api_key_env)));
  }
  auto endpoint = platform::Url::parse(config.endpoint);
  if (!endpoint) {
    return std::unexpected(
        SourceError::config(fmt::format("source {}: {}", name, endpoint.error())));
  }
  auto http = platform::HttpClient::create();
  if (!http) {
    return std::unexpected(
        SourceError::unavailable(fmt::format("source {}: {}", name, http.error().message)));
  }
  // `name` and `config` are moved only here because the errors above still use them.
  LinearSource::Parts parts{std::move(name),  std::move(config), std::move(*endpoint),
                            std::move(*http), std::move(key),    api::make_system_clock()};
  return std::make_unique<LinearSource>(std::move(parts));
}

SourceResult<std::unique_ptr<LinearSource>> build_linear_source(std::string_view name,
                                                                const nlohmann::json& config,
                                                                const api::CredentialLookup& lookup,
                                                                std::shared_ptr<api::Clock> clock) {
  auto settings = read_linear_config(config);
  if (!settings) return std::unexpected(api::config_block_error(name, settings.error()));
  // The source starts on the system clock and gets the caller's before it is handed out.
  auto source = new_linear_source(std::string(name), std::move(*settings), lookup);
  if (!source) return std::unexpected(std::move(source.error()));
  (*source)->set_clock(std::move(clock));
  return source;
}

std::optional<std::string> linear_cache_remote(const nlohmann::json& config) {
  auto settings = read_linear_config(config);
  if (!settings) return std::nullopt;
  // The key decides what the source may see, the mapping the words a
  // status reads as, the project which issues the source reads at all.
  platform::JsonWriter reading(platform::JsonWriter::Mode::compact);
  // This text is part of the cache's name, so renaming, reordering or adding a member makes a
  // source look for another cache. Only the name of the key's variable goes in, not the key.
  reading.begin_object();
  reading.member("api_key_env", settings->api_key_env);
  reading.member("status_mapping", settings->status_mapping);
  reading.member("project", settings->project);
  reading.end_object();
  return fmt::format("{}\n{}", linear_remote_text(*settings), reading.take_text());
}

namespace {

// Has no data members and its methods are const, so one instance can build any number of sources,
// and a second instance behaves the same.
class LinearPlugin final : public api::Plugin {
 public:
  std::string kind() const override { return std::string(kLinearKind); }
  nlohmann::json config_schema() const override { return linear_config_schema(); }
  api::SourceResult<std::unique_ptr<api::TaskSource>> build(
      std::string_view source_name, const nlohmann::json& config,
      const api::CredentialLookup& credentials) const override {
    return build_with_clock(source_name, config, credentials, api::make_system_clock());
  }
  api::SourceResult<std::unique_ptr<api::TaskSource>> build_with_clock(
      std::string_view source_name, const nlohmann::json& config,
      const api::CredentialLookup& credentials, std::shared_ptr<api::Clock> clock) const override {
    auto source = build_linear_source(source_name, config, credentials, std::move(clock));
    if (!source) return std::unexpected(std::move(source.error()));
    // The result types differ, so the pointer is taken out and converted to the base type by hand,
    // and ownership passes on with it.
    return std::unique_ptr<api::TaskSource>(std::move(*source));
  }
  std::optional<std::string> cache_remote(const nlohmann::json& config) const override {
    return linear_cache_remote(config);
  }
};

}  // namespace

std::shared_ptr<const api::Plugin> linear_plugin() {
  return std::make_shared<const LinearPlugin>();
}

}  // namespace veltrax::linear
