/*
 * Keeps a record's assets as plain files in a folder beside it. `check_write_assets_local_md`
 * turns payloads into checked names and bytes, which are then added to a folder, made to replace
 * its listed assets, or published as a new folder that can be withdrawn again. Files and new
 * folders are built under a staging name and renamed into place, with one process-wide counter
 * feeding the staging names. The functions that take a root refuse links leading out of it before
 * they read or write through them.
 */
#include "veltrax-local-md/assets.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <set>

#include "platform/sha256.hpp"
#include "platform/staged_files.hpp"
#include "platform/unicode.hpp"
#include "veltrax-local-md/file_calls.hpp"
#include "veltrax-local-md/refusals.hpp"

namespace veltrax::local_md {

namespace fs = std::filesystem;
using api::SourceError;
using detail::system_reason;

namespace {

std::unexpected<SourceError> cannot_read(const fs::path& path, std::string_view reason) {
  return unavailable(fmt::format("cannot read {}: {}", path.string(), reason));
}

// One count per asset write, for the whole process; item files count apart.
std::atomic<std::uint64_t> asset_staging_counter{0};

// Links are followed, so a link to a regular file counts as an asset. A path that cannot be
// examined gives false, the same as a missing one.
bool is_regular_asset(const fs::path& path) {
  auto st = detail::stat_following(path);
  return st && S_ISREG(st->st_mode);
}

// The bytes of one asset file, or the `unavailable` refusal.
FileResult<std::string> read_asset_bytes(const fs::path& path) {
  auto bytes = detail::read_whole_file(path);
  if (!bytes) return cannot_read(path, bytes.error());
  return std::move(*bytes);
}

// The names of every entry of `folder`, "." and ".." left out; none when
// the folder is missing.
std::expected<std::optional<std::vector<std::string>>, int> folder_entries(const fs::path& folder,
                                                                           int& entry_error) {
  // Failures come back in two ways: the returned error says the folder could not be opened, while
  // `entry_error` says reading stopped partway and the returned names are incomplete. A caller has
  // to check both.
  entry_error = 0;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(errno);
  }
  std::vector<std::string> names;
  while (true) {
    // `readdir` returns null both at the end and on failure, and leaves errno alone at the end.
    // Clearing it before each call is what tells the two apart.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      // Saved before `closedir`, which may change errno.
      entry_error = errno;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

// Removes the asset folder when it holds no entry at all.
FileResult<void> remove_folder_if_empty(const fs::path& folder) {
  int entry_error = 0;
  auto left = folder_entries(folder, entry_error);
  if (!left) return cannot_read(folder, system_reason(left.error()));
  if (entry_error != 0) return cannot_read(folder, system_reason(entry_error));
  // Entries that are not valid assets count too, so a stray file keeps the folder. A missing
  // folder is already the wanted result. If an entry appears after the listing, `rmdir` fails and
  // that is reported.
  if (*left && (*left)->empty() && ::rmdir(folder.c_str()) != 0) {
    return unavailable(detail::cannot_change_text("remove", folder, system_reason(errno)));
  }
  return {};
}

}  // namespace

// Swaps the record's extension, so `a/item.md` gives `a/item.assets`. The copy is needed because
// `replace_extension` changes the path it is called on.
fs::path asset_folder(const fs::path& record) {
  return fs::path(record).replace_extension("assets");
}

// Looks only at the last component of `path`, so a caller going deeper guards each level, as
// `read_record_asset` does with the folder and then the file. A missing path passes, which lets a
// folder be guarded before it is made. A link whose target cannot be resolved is refused.
FileResult<void> guard_inside_root(const fs::path& root, const fs::path& path) {
  auto own = detail::stat_own(path);
  if (!own) {
    if (own.error() == ENOENT) return {};
    return cannot_read(path, system_reason(own.error()));
  }
  if (!S_ISLNK(own->st_mode)) return {};
  auto target = detail::canonical_path(path);
  if (!target) {
    return std::unexpected(SourceError::config(
        fmt::format("cannot resolve {}: {}", path.string(), system_reason(target.error()))));
  }
  if (!is_under(*target, root)) {
    return std::unexpected(SourceError::config(
        fmt::format("{} escapes configured root {}; next: replace the link with the directory or "
                    "file itself",
                    path.string(), root.string())));
  }
  return {};
}

// Expects the caller to have guarded `folder` itself. A missing folder gives an empty list, and a
// single entry that links out of the root fails the whole listing.
FileResult<std::vector<AssetFile>> list_asset_files(const fs::path& root, const fs::path& folder) {
  int entry_error = 0;
  auto entries = folder_entries(folder, entry_error);
  if (!entries) return cannot_read(folder, system_reason(entries.error()));
  // A partial listing is refused, not returned: `write_record_assets` decides from it what to
  // remove and whether there is anything to do.
  if (entry_error != 0) {
    return unavailable(
        fmt::format("cannot read an entry of {}: {}", folder.string(), system_reason(entry_error)));
  }
  std::vector<AssetFile> files;
  if (!*entries) return files;
  for (auto& name : **entries) {
    // Names that are not UTF-8 or not valid asset names are passed over without an error, so files
    // bearing them are neither reported nor removed by the writers here.
    if (!platform::is_valid_utf8(name)) continue;
    auto asset_name = api::validate_asset_name(name);
    if (!asset_name) continue;
    fs::path path = folder / name;
    // Guarded before `is_regular_asset`, which follows links, so a link out of the root is refused
    // instead of being followed.
    if (auto guarded = guard_inside_root(root, path); !guarded) {
      return std::unexpected(std::move(guarded.error()));
    }
    if (!is_regular_asset(path)) continue;
    files.push_back({std::move(*asset_name), std::move(path)});
  }
  // `readdir` promises no order, so sorting makes the result repeatable. The path breaks a tie
  // between entries whose validated names are equal.
  std::ranges::sort(files, [](const AssetFile& a, const AssetFile& b) {
    if (a.name.text() != b.name.text()) return a.name.text() < b.name.text();
    return a.path < b.path;
  });
  return files;
}

FileResult<std::vector<api::Asset>> list_record_assets(const fs::path& root,
                                                       const fs::path& record) {
  const fs::path folder = asset_folder(record);
  if (auto guarded = guard_inside_root(root, folder); !guarded) {
    return std::unexpected(std::move(guarded.error()));
  }
  auto files = list_asset_files(root, folder);
  if (!files) return std::unexpected(std::move(files.error()));
  std::vector<api::Asset> assets;
  assets.reserve(files->size());
  for (auto& file : *files) {
    // Each file is read whole, because its digest is computed from the bytes on each listing and
    // not stored.
    auto bytes = read_asset_bytes(file.path);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // Taken before the next statement moves `file.name` away.
    const api::AssetContentType type = api::asset_content_type(file.name);
    assets.push_back({std::move(file.name), platform::sha256_hex(*bytes), type,
                      platform::lossy_utf8(file.path.string())});
  }
  return assets;
}

// Gives none both for a missing asset and for a name held by something other than a regular file,
// such as a folder.
FileResult<std::optional<std::string>> read_record_asset(const fs::path& root,
                                                         const fs::path& record,
                                                         const api::AssetName& name) {
  const fs::path folder = asset_folder(record);
  const fs::path path = folder / name.text();
  // The folder comes first: if it is itself a link, the guard on `path` would not notice, since it
  // examines only the last component.
  for (const fs::path* guarded : {&folder, &path}) {
    if (auto inside = guard_inside_root(root, *guarded); !inside) {
      return std::unexpected(std::move(inside.error()));
    }
  }
  if (!is_regular_asset(path)) return std::nullopt;
  auto bytes = read_asset_bytes(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::optional<std::string>(std::move(*bytes));
}

// The assets come in the sorted order of the listing. One unreadable file fails the whole call, so
// a caller does not mistake a part for the full set.
FileResult<std::vector<AssetBytes>> read_record_assets(const fs::path& root,
                                                       const fs::path& record) {
  const fs::path folder = asset_folder(record);
  if (auto guarded = guard_inside_root(root, folder); !guarded) {
    return std::unexpected(std::move(guarded.error()));
  }
  auto files = list_asset_files(root, folder);
  if (!files) return std::unexpected(std::move(files.error()));
  std::vector<AssetBytes> assets;
  assets.reserve(files->size());
  for (auto& file : *files) {
    auto bytes = read_asset_bytes(file.path);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    assets.emplace_back(std::move(file.name), std::move(*bytes));
  }
  return assets;
}

// Runs the guard and the listing that `write_record_assets` starts with and changes nothing, so
// those refusals can surface before other work. The bytes of the files are not read.
FileResult<void> check_asset_folder(const fs::path& root, const fs::path& record) {
  const fs::path folder = asset_folder(record);
  if (auto guarded = guard_inside_root(root, folder); !guarded) {
    return std::unexpected(std::move(guarded.error()));
  }
  auto files = list_asset_files(root, folder);
  if (!files) return std::unexpected(std::move(files.error()));
  return {};
}

namespace {

// Writes one asset into the open asset folder; `target` names it in messages.
FileResult<void> write_asset_file(const detail::WriteFolder& folder, const fs::path& target,
                                  const std::string& bytes) {
  // Unchanged bytes are not rewritten.
  if (auto held = detail::read_whole_file(target); held && *held == bytes) return {};
  // Messages name the asset's final path, since the staging name would mean nothing to the reader.
  const auto cannot_write = [&](std::string_view reason) {
    return unavailable(detail::cannot_write_text(target, reason));
  };
  detail::FileCalls& calls = detail::file_calls();
  // The staging file, the rename and the cleanup all work by bare name relative to this
  // descriptor, so they stay in the one folder that was opened even if its path is changed
  // meanwhile.
  const int at = folder.fd();
  const fs::path name = target.filename();
  const fs::path staging =
      detail::staging_path(target, asset_staging_counter.fetch_add(1)).filename();
  const platform::ForgetStaged forget(at, staging.native());
  if (auto staged = detail::write_staging_file(at, staging, bytes, std::nullopt); !staged) {
    return cannot_write(staged.error());
  }
  // The rename replaces an old asset in one step, so a reader of the final name finds either the
  // old bytes or the new ones. The reason is taken before `unlink`, which may overwrite errno.
  if (calls.rename(at, staging.c_str(), at, name.c_str()) != 0) {
    const std::string reason = system_reason(errno);
    calls.unlink(at, staging.c_str());
    return cannot_write(reason);
  }
  // The folder is synced so that the rename survives a crash. If this fails, the new bytes already
  // stand under the final name although an error is returned.
  if (auto synced = folder.sync(); !synced) return cannot_write(synced.error());
  return {};
}

// The asset folder as it really is (it may be a link inside the root),
// opened once for every step of a write in it.
FileResult<detail::WriteFolder> open_asset_folder(const fs::path& root, const fs::path& folder) {
  // Resolves the whole path, links in its parents included, and opens the resolved folder, so what
  // was checked against the root is what gets opened. The folder must exist by now, or resolving
  // fails.
  auto real = detail::canonical_path(folder);
  if (!real) return cannot_read(folder, system_reason(real.error()));
  if (!is_under(*real, root)) {
    return std::unexpected(SourceError::config(
        fmt::format("{} escapes configured root {}; next: replace the link with the directory or "
                    "file itself",
                    folder.string(), root.string())));
  }
  // The added "." makes the asset folder the parent part of the path, so the folder itself is
  // opened and not the one above it.
  auto opened = detail::WriteFolder::of(*real / ".");
  if (!opened) {
    return unavailable(detail::cannot_write_text(folder, system_reason(opened.error())));
  }
  // An asset folder holds an item's few assets, and its write reads it.
  opened->sweep_stale_staging(true);
  return std::move(*opened);
}

}  // namespace

namespace {

// Makes the record's asset folder when `assets` holds any, and opens it once
// for every step of a write in it.
FileResult<detail::WriteFolder> open_for_assets(const fs::path& root, const fs::path& folder,
                                                const CheckedAssets& assets) {
  // With no assets the folder is not created, so it has to exist already. `write_record_assets`
  // gets here with an empty list only when the listing found files to remove.
  if (!assets.empty()) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) {
      return unavailable(detail::cannot_change_text("create", folder, error.message()));
    }
  }
  return open_asset_folder(root, folder);
}

FileResult<void> store_in(const detail::WriteFolder& opened, const fs::path& folder,
                          const CheckedAssets& assets) {
  // Stops at the first failure and leaves the assets written before it in place.
  for (const auto& [name, bytes] : assets) {
    if (auto written = write_asset_file(opened, folder / name.text(), bytes); !written) {
      return written;
    }
  }
  return {};
}

}  // namespace

// Adds or overwrites the given assets and leaves others in the folder alone. An empty list returns
// at once, without even checking the folder.
FileResult<void> store_record_assets(const fs::path& root, const fs::path& record,
                                     const CheckedAssets& assets) {
  if (assets.empty()) return {};
  const fs::path folder = asset_folder(record);
  if (auto guarded = guard_inside_root(root, folder); !guarded) {
    return std::unexpected(std::move(guarded.error()));
  }
  auto opened = open_for_assets(root, folder, assets);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return store_in(*opened, folder, assets);
}

// Makes the given assets the only listed ones. If the folder holds a and b and the call gives b
// and c, then b and c are stored first and a is removed after. A failure in between therefore
// leaves a file too many, not one too few.
FileResult<void> write_record_assets(const fs::path& root, const fs::path& record,
                                     const CheckedAssets& assets) {
  const fs::path folder = asset_folder(record);
  if (auto guarded = guard_inside_root(root, folder); !guarded) {
    return std::unexpected(std::move(guarded.error()));
  }
  auto present = list_asset_files(root, folder);
  if (!present) return std::unexpected(std::move(present.error()));
  // Nothing to store and nothing to remove: returning here avoids opening a folder that may not
  // exist, while an empty one left behind is still cleared away.
  if (assets.empty() && present->empty()) return remove_folder_if_empty(folder);
  auto opened = open_for_assets(root, folder, assets);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (auto stored = store_in(*opened, folder, assets); !stored) return stored;

  std::set<std::string_view> kept;
  for (const auto& [name, bytes] : assets) kept.insert(name.text());
  detail::FileCalls& calls = detail::file_calls();
  for (const auto& file : *present) {
    if (kept.contains(file.name.text())) continue;
    // Unlinking by entry name removes a link itself and leaves its target untouched.
    if (calls.unlink(opened->fd(), file.path.filename().c_str()) != 0) {
      return unavailable(
          fmt::format("cannot remove {}: {}", file.path.string(), system_reason(errno)));
    }
    if (auto synced = opened->sync(); !synced) {
      return unavailable(detail::cannot_write_text(file.path, synced.error()));
    }
  }
  // Entries that the listing passed over keep the folder in place.
  return remove_folder_if_empty(folder);
}

// Fills a staged folder and then renames it to the final name. `Published::taken` reports that the
// name was not free, and the staged folder is then removed. An empty `assets` still publishes a
// folder.
FileResult<Published> publish_new_asset_folder(const fs::path& record,
                                               const CheckedAssets& assets) {
  const fs::path folder = asset_folder(record);
  const fs::path staging = detail::staging_path(folder, asset_staging_counter.fetch_add(1));
  // Removes the staged folder before reporting, so it fits only the steps before the rename.
  // Callers pass the reason in ready-made, which means errno is read before the removal can change
  // it.
  const auto cannot_write = [&](const fs::path& path, std::string_view reason) {
    platform::remove_folder_with_files(AT_FDCWD, staging.c_str());
    return unavailable(detail::cannot_write_text(path, reason));
  };
  const platform::ForgetStaged forget(AT_FDCWD, staging.native());
  if (platform::create_staged(AT_FDCWD, staging.native(), platform::StagedKind::folder,
                              [&] { return ::mkdir(staging.c_str(), 0777); }) != 0) {
    return cannot_write(folder, system_reason(errno));
  }
  for (const auto& [name, bytes] : assets) {
    const fs::path target = staging / name.text();
    // The staged folder takes its files with it at a stop.
    const platform::ForgetStaged forget_file(AT_FDCWD, target.native());
    if (auto staged = detail::write_staging_file(AT_FDCWD, target, bytes, std::nullopt); !staged) {
      return cannot_write(folder / name.text(), staged.error());
    }
  }
  // The staged folder's entries are synced before the rename, so that after a crash the final name
  // does not show a folder with files missing. The "." again makes the folder its own path's
  // parent.
  if (auto synced = detail::sync_parent_folder(staging / "."); !synced) {
    return cannot_write(folder, synced.error());
  }
  // The folder appears whole under its name, or not at all.
  detail::FileCalls& calls = detail::file_calls();
  if (calls.rename_noreplace(AT_FDCWD, staging.c_str(), AT_FDCWD, folder.c_str()) != 0) {
    // Kept in a variable, because the removals below may change errno.
    const int error = errno;
    if (error == EEXIST || error == ENOTEMPTY) {
      platform::remove_folder_with_files(AT_FDCWD, staging.c_str());
      return Published::taken;
    }
    // Only EINVAL and ENOSYS go on to the fallback. It looks at the name first, because a plain
    // rename would silently replace an empty folder.
    if (error != EINVAL && error != ENOSYS) return cannot_write(folder, system_reason(error));
    // The file system refuses the flag: a plain rename still refuses a
    // folder that holds anything.
    if (detail::stat_own(folder) ||
        calls.rename(AT_FDCWD, staging.c_str(), AT_FDCWD, folder.c_str()) != 0) {
      platform::remove_folder_with_files(AT_FDCWD, staging.c_str());
      return Published::taken;
    }
  }
  // The folder is already in place here, so a failure is reported without removing it;
  // `withdraw_asset_folder` can take it back.
  if (auto synced = detail::sync_parent_folder(folder); !synced) {
    return unavailable(detail::cannot_write_text(folder, synced.error()));
  }
  return Published::written;
}

// Meant for a folder just published with these assets, since files are removed by name whatever
// they hold. Results are ignored: a file added by someone else stays, and `rmdir` then fails and
// leaves the folder standing.
void withdraw_asset_folder(const fs::path& record, const CheckedAssets& assets) {
  const fs::path folder = asset_folder(record);
  for (const auto& [name, bytes] : assets) {
    detail::file_calls().unlink(AT_FDCWD, (folder / name.text()).c_str());
  }
  ::rmdir(folder.c_str());
}

// Writes nothing and returns names and bytes in payload order. A payload without bytes means
// reuse: it passes only if the existing record holds that name with the same sha256.
FileResult<CheckedAssets> check_write_assets_local_md(
    const fs::path& root, const std::optional<fs::path>& existing,
    const std::vector<api::AssetPayload>& payloads) {
  CheckedAssets checked;
  std::set<std::string_view> seen;
  for (const auto& payload : payloads) {
    if (auto valid = api::validate_asset_payload(payload); !valid) {
      return std::unexpected(std::move(valid.error()));
    }
    const std::string& name = payload.name.text();
    // A repeated name is refused even when both payloads are identical.
    if (!seen.insert(name).second) {
      return refused(fmt::format("the asset {} is given twice; next: give each asset once", name));
    }
    // Tests whether bytes were sent, not how many, so an empty asset sent as such is taken here.
    if (payload.bytes) {
      // The payload check has already matched the bytes to the digest.
      checked.emplace_back(payload.name, *payload.bytes);
      continue;
    }
    if (!existing) {
      return refused(fmt::format(
          "the asset {} carries no bytes, and a record being created holds none to reuse; next: "
          "send its bytes",
          name));
    }
    auto held = read_record_asset(root, *existing, payload.name);
    if (!held) return std::unexpected(std::move(held.error()));
    // The held bytes are hashed now, so an asset that has changed since the sender learned its
    // digest is refused instead of being carried over.
    if (!*held || platform::sha256_hex(**held) != payload.sha256) {
      return refused(
          fmt::format("the asset {} carries no bytes and this record holds no asset of that name "
                      "with sha256 {}; next: send its bytes",
                      name, payload.sha256));
    }
    checked.emplace_back(payload.name, std::move(**held));
  }
  return checked;
}

}  // namespace veltrax::local_md
