#include "veltrax-local-md/write.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>
#include <system_error>

#include "platform/json_write.hpp"
#include "platform/quoted.hpp"
#include "platform/unicode.hpp"
#include "veltrax-local-md/answers.hpp"
#include "veltrax-local-md/assets.hpp"
#include "veltrax-local-md/comments.hpp"
#include "veltrax-local-md/file_calls.hpp"
#include "veltrax-local-md/item_file.hpp"
#include "veltrax-local-md/layout.hpp"
#include "veltrax-local-md/refusals.hpp"
#include "veltrax-local-md/source.hpp"

namespace veltrax::local_md {

namespace fs = std::filesystem;
using api::SourceError;

namespace {

constexpr std::string_view kTemplateKey = "veltrax.template";

bool is_regular_item_file(const fs::path& path) {
  auto st = detail::stat_following(path);
  return st && S_ISREG(st->st_mode);
}

bool is_name_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// "{base}", then "{base}-2" up to "{base}-1000".
std::string name_candidate(const std::string& base, int number) {
  return number == 1 ? base : fmt::format("{}-{}", base, number);
}

// The first candidate from `number` on whose file cannot be examined and
// which has no asset folder; none when every one up to the bound is taken.
// An asset folder without its file is left by a create that did not finish
// (or is being made by one that has not yet): an item given that name would
// show its files as its own assets.
std::optional<int> next_free_candidate(const fs::path& folder, const std::string& base,
                                       int number) {
  for (; number <= kMaxNameCandidates; ++number) {
    const fs::path file = item_file_candidate(folder, name_candidate(base, number));
    if (!detail::stat_following(file) && detail::is_gone(asset_folder(file))) return number;
  }
  return std::nullopt;
}

std::unexpected<SourceError> every_name_taken(const std::string& base, const fs::path& folder) {
  return refused(fmt::format(
      "every name from {} to {}-1000 is taken under {}; next: tidy that folder, or copy into a "
      "source whose ids this one does not already hold",
      base, base, folder.string()));
}

// The first free candidate from `number` on, or the refusal that every one
// up to the bound is taken.
FileResult<int> free_candidate_from(const fs::path& folder, const std::string& base, int number) {
  auto found = next_free_candidate(folder, base, number);
  if (!found) return every_name_taken(base, folder);
  return *found;
}

// An id the user chose is the file's name or nothing: never another name.
// Its file is there (a create that raced this one) or only its asset folder
// is, left by a create that did not finish: the new item would show that
// folder's files as its own.
FileResult<int> chosen_name_free(const fs::path& folder, const std::string& base,
                                 const ItemView& item) {
  const fs::path file = item_file_candidate(folder, base);
  if (detail::stat_following(file)) {
    return refused(fmt::format(
        "{} {} is already taken by {}; next: choose another id, or write to the {} that is there",
        kind_word(item.kind), base, file.string(), kind_word(item.kind)));
  }
  const fs::path assets = asset_folder(file);
  if (!detail::is_gone(assets)) {
    return refused(fmt::format(
        "cannot create {} {}: the asset folder {} is there without its file, left by a create "
        "that did not finish, and the new {} would show its files as its own; next: move that "
        "folder away (or delete it, if nothing in it is wanted), then create {} {} again",
        kind_word(item.kind), base, assets.string(), kind_word(item.kind), kind_word(item.kind),
        base));
  }
  return 1;
}

// Refuses a new file's folder that would lead out of the kind folder through
// a symbolic link, judged by the deepest part of it that exists.
FileResult<void> guard_new_file_folder(const fs::path& root, const fs::path& kind_folder,
                                       const fs::path& file) {
  fs::path existing = file.parent_path();
  while (!detail::stat_following(existing) && existing.has_relative_path()) {
    existing = existing.parent_path();
  }
  // The kind folder itself is yet to be made: all below it will be new.
  if (!is_under(existing, kind_folder)) return {};
  auto canonical = detail::canonical_path(existing);
  if (canonical && is_under(*canonical, kind_folder)) return {};
  return config_error(fmt::format("{} escapes configured root {}", file.string(), root.string()));
}

FileResult<void> create_folders_for(const fs::path& file) {
  const fs::path folder = file.parent_path();
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) {
    return unavailable(detail::cannot_change_text("create", folder, error.message()));
  }
  return {};
}

// A templated item's stored answers block, carried over a replacement that
// sends no answers: a write that knows nothing of the block (a copy, an
// update of the whole item) leaves it as it stands.
struct CarriedAnswers {
  nlohmann::json answers;
  // From the block's marker line to its end: for a task, through its
  // closing line; otherwise to the end of the file.
  std::string block;
};

// What a replacement reads of the file it replaces.
struct ReplacedFile {
  std::optional<CarriedAnswers> answers;
  // The comments section with everything after it.
  std::optional<std::string> comments;
  // The state of the file that was read, when one was read.
  std::optional<FileIdentity> identity;
  // The text that holds the old content, as the file spells it, when the
  // file was read.
  std::optional<std::string> content_text;
  bool block_followed = false;
};

// Keeps the old file's own spelling of its content where the content is
// the same: how many line breaks frame it (none at all after a file's
// closing `---` line, or a last line without one) is the writer's choice
// only for a content that changed.
void keep_content_text(const ReplacedFile& replaced, const ItemView& item,
                       const std::optional<nlohmann::json>& answers, std::string& text) {
  if (!replaced.content_text) return;
  const bool block_follows =
      answers.has_value() || replaced.answers.has_value() || replaced.comments.has_value();
  if (block_follows != replaced.block_followed) return;
  const auto old = trim_body(*replaced.content_text, block_follows);
  const std::string_view held = old ? std::string_view(*old) : std::string_view();
  const std::string_view meant =
      item.content ? std::string_view(*item.content) : std::string_view();
  if (held != meant) return;
  const auto span = find_front_matter(text);
  if (!span) return;
  const std::string fresh = render_body(item.content, block_follows);
  if (std::string_view(text).substr(span->body, fresh.size()) != fresh) return;
  text.replace(span->body, fresh.size(), *replaced.content_text);
}

FileResult<ReplacedFile> read_replaced_file(const fs::path& path, const ItemView& item,
                                            bool answers_given) {
  ReplacedFile replaced;
  if (!is_regular_item_file(path)) return replaced;
  const bool task = item.kind == ItemKind::task;
  const bool carries_answers = !answers_given && item.metadata.contains(kTemplateKey);
  std::string text;
  if (task) {
    auto old = read_file_directly(path);
    if (!old) {
      return unavailable(fmt::format("cannot read {} to keep its comments before writing it: {}",
                                     path.string(), old.error()));
    }
    replaced.identity = old->identity;
    text = std::move(old->text);
  } else if (carries_answers) {
    auto old = read_item_file(path);
    if (!old) return std::unexpected(std::move(old.error()));
    replaced.identity = old->identity;
    text = std::move(old->text);
  } else {
    // Read for its content's spelling alone: a file that does not read is
    // written fresh, as it always was.
    auto old = read_item_file(path);
    if (!old) return replaced;
    replaced.identity = old->identity;
    text = std::move(old->text);
  }

  std::optional<nlohmann::json> stored;
  if (carries_answers) {
    auto read = read_stored_answers(task, path, text);
    if (!read) return std::unexpected(std::move(read.error()));
    stored = std::move(*read);
  }
  const auto span = find_front_matter(text);
  if (!span) return replaced;
  std::string_view body = std::string_view(text).substr(span->body);
  const ContentRegion region = content_region(body, task);
  replaced.content_text = std::string(region.text);
  replaced.block_followed = region.block_follows;
  if (task) {
    if (const auto section = parse_comments_section(body)) {
      replaced.comments = std::string(body.substr(section->start));
      body = body.substr(0, section->start);
    }
  }
  if (stored) {
    const auto split = split_template_answers(body);
    std::string block(body.substr(split->before.size()));
    if (task) {
      // The empty line before the comments section is the writer's own.
      while (block.ends_with('\n')) block.pop_back();
      block += '\n';
    }
    replaced.answers = CarriedAnswers{std::move(*stored), std::move(block)};
  }
  return replaced;
}

// The new text of a replacement: the item rendered, with what it carries.
FileResult<std::string> render_replacement(const LocalMdSource& source, const ItemView& item,
                                           const std::optional<nlohmann::json>& answers,
                                           const ReplacedFile& replaced) {
  std::string text;
  if (replaced.answers) {
    auto rendered = render_item_file(source.status_mapping(), item, std::nullopt);
    if (!rendered) return rendered;
    text = rendered->substr(0, find_front_matter(*rendered)->body);
    text += render_body(item.content, true);
    text += replaced.answers->block;
  } else {
    auto rendered = render_item_file(source.status_mapping(), item, answers);
    if (!rendered) return rendered;
    text = std::move(*rendered);
  }
  if (replaced.comments) {
    text += '\n';
    text += *replaced.comments;
  }
  keep_content_text(replaced, item, answers, text);
  return text;
}

// What replaces the file at `path`, read back as meant.
FileResult<std::pair<ReplacedFile, std::string>> plan_replacement(
    const LocalMdSource& source, const fs::path& path, const std::optional<nlohmann::json>& answers,
    const ItemView& item) {
  auto replaced = read_replaced_file(path, item, answers.has_value());
  if (!replaced) return std::unexpected(std::move(replaced.error()));
  auto text = render_replacement(source, item, answers, *replaced);
  if (!text) return std::unexpected(std::move(text.error()));
  const std::optional<nlohmann::json>& expected =
      answers ? answers
              : (replaced->answers ? std::optional(replaced->answers->answers) : std::nullopt);
  if (auto checked =
          check_read_back(source, item.kind, path, *text, item.content, item.depends_on, expected);
      !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return std::pair{std::move(*replaced), std::move(*text)};
}

FileResult<api::NativeId> replace_item_file(const LocalMdSource& source,
                                            const api::NativeId& target,
                                            const std::optional<nlohmann::json>& answers,
                                            const ItemView& item) {
  auto path = locate_existing_item(source.root(), item.kind, target);
  if (!path) return std::unexpected(std::move(path.error()));
  // One writer at a time from the read of the old file to the replacement.
  auto lock = lock_item_file(*path);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto planned = plan_replacement(source, *path, answers, item);
  if (!planned) return std::unexpected(std::move(planned.error()));
  const auto& [replaced, text] = *planned;
  if (auto written = replace_or_create_file(*path, text, replaced.identity); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return target;
}

// A new item's file: its kind folder, the name it is made from, the first
// free candidate and the text.
struct PlannedCreation {
  fs::path folder;
  std::string base;
  int number = 1;
  std::string text;
};

FileResult<PlannedCreation> plan_creation(const LocalMdSource& source,
                                          const std::optional<nlohmann::json>& answers,
                                          const ItemView& item) {
  auto folder = kind_folder(source.root(), item.kind);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto base = file_name_base(item.id);
  if (!base) return std::unexpected(std::move(base.error()));
  auto number = item.keep_id ? chosen_name_free(*folder, *base, item)
                             : free_candidate_from(*folder, *base, 1);
  if (!number) return std::unexpected(std::move(number.error()));
  auto text = render_item_file(source.status_mapping(), item, answers);
  if (!text) return std::unexpected(std::move(text.error()));
  return PlannedCreation{std::move(*folder), std::move(*base), *number, std::move(*text)};
}

// The checks of a new file at `path` before anything is made for it.
FileResult<void> check_new_file(const LocalMdSource& source, const PlannedCreation& planned,
                                const fs::path& path, const std::optional<nlohmann::json>& answers,
                                const ItemView& item) {
  if (auto guarded = guard_new_file_folder(source.root(), planned.folder, path); !guarded) {
    return guarded;
  }
  return check_read_back(source, item.kind, path, planned.text, item.content, item.depends_on,
                         answers);
}

FileResult<api::NativeId> create_item_file(const LocalMdSource& source,
                                           const std::optional<nlohmann::json>& answers,
                                           const ItemView& item, const CheckedAssets* assets) {
  auto planned = plan_creation(source, answers, item);
  if (!planned) return std::unexpected(std::move(planned.error()));
  const fs::path& folder = planned->folder;
  const std::string& base = planned->base;
  FileResult<int> number = planned->number;
  const std::string& text = planned->text;
  // The next name to try once `number` turns out taken: a chosen id has no
  // other, so it is checked again and refused.
  const auto next_after = [&](int taken) {
    return item.keep_id ? chosen_name_free(folder, base, item)
                        : free_candidate_from(folder, base, taken + 1);
  };

  while (true) {
    std::string id = name_candidate(base, *number);
    const fs::path path = item_file_candidate(folder, id);
    if (auto checked = check_new_file(source, *planned, path, answers, item); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    if (auto created = create_folders_for(path); !created) {
      return std::unexpected(std::move(created.error()));
    }
    // The assets go first and the file that names them last, so a crash in
    // between leaves at most an asset folder that no item names.
    const bool with_assets = assets != nullptr && !assets->empty();
    // Written in the folder as it really is now, which must still lie in the
    // kind folder: the write itself follows no link.
    auto real_folder = detail::canonical_path(path.parent_path());
    if (real_folder && !is_under(*real_folder, folder)) {
      return config_error(
          fmt::format("{} escapes configured root {}", path.string(), source.root().string()));
    }
    const fs::path target = real_folder ? *real_folder / path.filename() : path;
    if (with_assets) {
      auto stored = publish_new_asset_folder(target, *assets);
      if (!stored) return std::unexpected(std::move(stored.error()));
      if (*stored == Published::taken) {
        // Left by a create that did not finish, or another's: not ours.
        number = next_after(*number);
        if (!number) return std::unexpected(std::move(number.error()));
        continue;
      }
    }
    auto published = publish_new_file(target, text);
    if (with_assets && (!published || *published == Published::taken)) {
      withdraw_asset_folder(target, *assets);
    }
    if (!published) return std::unexpected(std::move(published.error()));
    if (*published == Published::written) return id;
    // Another writer took the name since it was found free.
    number = next_after(*number);
    if (!number) return std::unexpected(std::move(number.error()));
  }
}

bool same_endpoint(const api::DependencyEndpoint& a, const api::DependencyEndpoint& b) {
  return a.id() == b.id() && a.kind() == b.kind() && a.is_qualified() == b.is_qualified();
}

}  // namespace

FileResult<std::string> file_name_base(const api::NativeId& id) {
  std::string base;
  std::size_t start = 0;
  while (start <= id.size()) {
    std::size_t end = id.find_first_of("/\\", start);
    if (end == std::string::npos) end = id.size();
    std::string piece;
    bool meaningful = false;
    for (const platform::CodePoint& step :
         platform::Utf8CodePoints(std::string_view(id).substr(start, end - start))) {
      const bool kept = step.bytes.size() == 1 && is_name_character(step.bytes.front());
      piece += kept ? step.bytes.front() : '-';
      meaningful = meaningful || kept;
    }
    if (meaningful) {
      if (!base.empty()) base += '/';
      base += piece;
    }
    start = end + 1;
  }
  if (base.empty()) {
    return refused(fmt::format(
        "{} has no character a file name can be made of; next: copy it under an id carrying at "
        "least one letter, digit, underscore or dash",
        id));
  }
  return base;
}

FileResult<void> check_write_links(const LocalMdSource& source, std::string_view field,
                                   const api::NativeId& task_id,
                                   const std::vector<api::TaskRef>& list) {
  auto name = api::SourceName::create(source.name());
  auto checked = api::check_task_ref_list(
      field, task_id, name ? std::optional(std::move(*name)) : std::nullopt, list);
  if (!checked) {
    return refused(fmt::format("cannot represent the field `{}`: {}", field, checked.error()));
  }
  return {};
}

FileResult<void> check_read_back(const LocalMdSource& source, ItemKind kind, const fs::path& path,
                                 std::string_view text, const std::optional<std::string>& content,
                                 const std::vector<api::DependencyEdge>& edges,
                                 const std::optional<nlohmann::json>& answers) {
  if (auto fits = check_item_file_bytes(path, text); !fits) return fits;
  std::optional<std::string> content_read;
  std::vector<api::DependencyEdge> edges_read;
  if (kind == ItemKind::document) {
    auto document = parse_document_file(source, path, text);
    if (!document) return std::unexpected(std::move(document.error()));
    content_read = std::move(document->content);
  } else {
    auto record = parse_task_file(source, kind == ItemKind::project, path, text);
    if (!record) return std::unexpected(std::move(record.error()));
    content_read = std::move(record->content);
    edges_read = std::move(record->dependencies);
  }

  const std::string_view meant = content ? std::string_view(*content) : std::string_view();
  const std::string_view got = content_read ? std::string_view(*content_read) : std::string_view();
  if (meant != got) {
    return refused(fmt::format(
        "{}: cannot represent the field `content`: it would read back as {} rather than as "
        "itself, because of how it ends — in what this source reads as its own comments section "
        "or stored answers; next: change how the content ends",
        path.string(), platform::quoted_form(got)));
  }

  for (std::size_t i = 0; i < edges.size() && i < edges_read.size(); ++i) {
    if (!same_endpoint(edges[i].to, edges_read[i].to)) {
      return refused(fmt::format(
          "{}: cannot represent the field `depends_on`: the edge to {} would read back as an edge "
          "to {}; next: rename that item so its id holds no colon",
          path.string(), edges[i].to.id(), edges_read[i].to.id()));
    }
  }

  auto stored = read_stored_answers(kind == ItemKind::task, path, text);
  if (!stored) return std::unexpected(std::move(stored.error()));
  const bool same = stored->has_value() == answers.has_value() &&
                    (!answers || platform::json_equal(**stored, *answers));
  if (!same) {
    return refused(fmt::format(
        "{}: cannot represent these template answers: written as YAML they would not read back "
        "as the same values; next: give answers that read back as themselves, such as strings "
        "without control characters",
        path.string()));
  }
  return {};
}

FileResult<api::NativeId> offered_id_taken(const LocalMdSource& source, ItemKind kind,
                                           const api::NativeId& offered) {
  auto folder = kind_folder(source.root(), kind);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto base = file_name_base(offered);
  if (!base) return std::unexpected(std::move(base.error()));
  auto number = free_candidate_from(*folder, *base, 1);
  if (!number) return std::unexpected(std::move(number.error()));
  return name_candidate(*base, *number);
}

FileResult<void> check_item_file(const LocalMdSource& source,
                                 const std::optional<api::NativeId>& target, const ItemView& item) {
  if (target) {
    auto path = locate_existing_item(source.root(), item.kind, *target);
    if (!path) return std::unexpected(std::move(path.error()));
    auto planned = plan_replacement(source, *path, std::nullopt, item);
    if (!planned) return std::unexpected(std::move(planned.error()));
    return {};
  }
  auto planned = plan_creation(source, std::nullopt, item);
  if (!planned) return std::unexpected(std::move(planned.error()));
  return check_new_file(
      source, *planned,
      item_file_candidate(planned->folder, name_candidate(planned->base, planned->number)),
      std::nullopt, item);
}

FileResult<void> check_task_file(const LocalMdSource& source, const api::TaskWrite& write) {
  const api::NativeId& task_id = write.target ? *write.target : write.item.id;
  if (auto checked = check_write_links(source, "delivers", task_id, write.item.delivers);
      !checked) {
    return checked;
  }
  if (auto checked = check_write_links(source, "delivered_by", task_id, write.item.delivered_by);
      !checked) {
    return checked;
  }
  return check_item_file(source, write.target, item_view(write));
}

FileResult<api::NativeId> write_item_file(const LocalMdSource& source,
                                          const std::optional<api::NativeId>& target,
                                          const std::optional<nlohmann::json>& answers,
                                          const ItemView& item, const CheckedAssets* new_assets) {
  auto written = target ? replace_item_file(source, *target, answers, item)
                        : create_item_file(source, answers, item, new_assets);
  if (!written) return written;
  // A delete cut short between an item's file and its asset folder leaves
  // the folder behind: the next write in that folder takes it away.
  if (auto path = locate_existing_item(source.root(), item.kind, *written)) {
    sweep_orphan_asset_folders(source.root(), path->parent_path());
  }
  return written;
}

FileResult<api::NativeId> write_task_file(const LocalMdSource& source, const api::TaskWrite& write,
                                          const std::optional<nlohmann::json>& answers,
                                          const CheckedAssets* new_assets) {
  const api::NativeId& task_id = write.target ? *write.target : write.item.id;
  if (auto checked = check_write_links(source, "delivers", task_id, write.item.delivers);
      !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (auto checked = check_write_links(source, "delivered_by", task_id, write.item.delivered_by);
      !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return write_item_file(source, write.target, answers, item_view(write), new_assets);
}

namespace {

// Whether `text`, the content of the file at `file`, links into `folder`:
// an inline or reference-style link or image whose target, taken relative to
// the file, lies inside it.
bool links_into(std::string_view text, const fs::path& file, const fs::path& folder) {
  for (std::string_view opener : {std::string_view("]("), std::string_view("]: ")}) {
    for (std::size_t at = text.find(opener); at != std::string_view::npos;
         at = text.find(opener, at + 1)) {
      std::string_view target = text.substr(at + opener.size());
      if (target.starts_with('<')) target.remove_prefix(1);
      target = target.substr(0, target.find_first_of(")> \t\r\n#?"));
      if (target.empty() || target.find("://") != std::string_view::npos) continue;
      const fs::path resolved = (file.parent_path() / fs::path(target)).lexically_normal();
      if (is_under(resolved, folder)) return true;
    }
  }
  return false;
}

// An item file other than `record` whose content links into `folder`.
FileResult<std::optional<fs::path>> asset_folder_linked_from(const fs::path& root,
                                                             const fs::path& record,
                                                             const fs::path& folder) {
  for (const ItemKind kind : {ItemKind::task, ItemKind::project, ItemKind::document}) {
    auto files = list_item_ids(root, kind);
    if (!files) return std::unexpected(std::move(files.error()));
    for (const std::string& file : *files) {
      if (fs::path(file) == record) continue;
      auto text = read_item_text_if_present(file);
      if (!text) return std::unexpected(std::move(text.error()));
      if (*text && links_into(**text, file, folder)) return fs::path(file);
    }
  }
  return std::nullopt;
}

// Whether the asset folder at `folder` is there, as a folder of its own.
bool asset_folder_present(const fs::path& folder) {
  struct stat st {};
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

namespace {

// The folders swept this command: each is looked through once, however
// many writes land in it, so that a command writing many files of one
// folder stays linear in it.
std::mutex swept_mutex;
std::set<std::string> swept_folders;

}  // namespace

namespace detail {

std::chrono::seconds& orphan_asset_margin() {
  static std::chrono::seconds margin{10};
  return margin;
}

void forget_swept_folders() {
  const std::lock_guard lock(swept_mutex);
  swept_folders.clear();
}

}  // namespace detail

void sweep_orphan_asset_folders(const fs::path& root, const fs::path& folder) {
  {
    const std::lock_guard lock(swept_mutex);
    if (!swept_folders.insert(folder.string()).second) return;
  }
  constexpr std::string_view kSuffix = ".assets";
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) return;
  const auto settled_before = std::chrono::system_clock::now() - detail::orphan_asset_margin();
  for (const fs::directory_entry& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with('.') || name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) {
      continue;
    }
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    const fs::path record = folder / (name.substr(0, name.size() - kSuffix.size()) + ".md");
    struct stat file {};
    if (::lstat(record.c_str(), &file) == 0 || errno != ENOENT) continue;
    // A create publishes its asset folder just before its file: only a
    // folder that has stood a while without one is left over.
    const auto changed = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_ctim.tv_sec) +
            std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
    if (changed > settled_before) continue;
    auto linked = asset_folder_linked_from(root, record, entry.path());
    if (!linked || *linked) continue;
    (void)write_record_assets(root, record, {});
  }
}

FileResult<void> delete_item_file(const LocalMdSource& source, ItemKind kind,
                                  const api::NativeId& id, AssetFolderRule rule) {
  const fs::path& root = source.root();
  // Refused before the lookup, whose refusal of a missing file goes on to
  // the asset folder below.
  if (auto checked = check_item_id(kind, id); !checked) return checked;
  auto path = locate_existing_item(root, kind, id);
  if (path) {
    if (auto checked = check_asset_folder(root, *path); !checked) return checked;
    // One writer at a time: a write of the file waiting here finds it gone.
    auto lock = lock_item_file(*path);
    if (!lock) return std::unexpected(std::move(lock.error()));
    const fs::path assets = asset_folder(*path);
    // Only a folder that is there can be linked into; the look at every
    // other item file is left to those that have one.
    if (rule == AssetFolderRule::keep_when_linked && asset_folder_present(assets)) {
      auto linked = asset_folder_linked_from(root, *path, assets);
      if (!linked) return std::unexpected(std::move(linked.error()));
      if (*linked) return remove_item_file(*path);
    }
    if (auto removed = remove_item_file(*path); !removed) return removed;
    if (auto emptied = write_record_assets(root, *path, {}); !emptied) return emptied;
    // A delete cut short here before may have left another's folder behind.
    sweep_orphan_asset_folders(root, path->parent_path());
    return {};
  }
  if (path.error().kind != api::SourceErrorKind::refused) return std::unexpected(path.error());

  // No file: its asset folder may still be there.
  auto folder = kind_folder(root, kind);
  if (!folder) return std::unexpected(std::move(folder.error()));
  const fs::path candidate = item_file_candidate(*folder, id);
  if (!candidate.has_parent_path() || !candidate.has_filename()) return {};
  auto parent = detail::canonical_path(candidate.parent_path());
  if (!parent || !is_under(*parent, *folder)) return {};
  return write_record_assets(root, *parent / candidate.filename(), {});
}

}  // namespace veltrax::local_md
