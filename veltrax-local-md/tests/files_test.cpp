// The file layer over temporary folders: listing, lookup, reading, staged
// replacement (each step failed in turn, and a writer killed mid-write),
// publishing without replacing, the per-file lock and the identity guard.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "platform/process.hpp"
#include "veltrax-local-md/assets.hpp"
#include "veltrax-local-md/file_calls.hpp"
#include "veltrax-local-md/files.hpp"
#include "veltrax-local-md/refusals.hpp"
#include "veltrax-local-md/tests/in_place.hpp"
#include "veltrax-local-md/tests/temp_tree.hpp"
#include "veltrax-local-md/tests/test_source.hpp"

namespace veltrax::local_md {
namespace {

namespace fs = std::filesystem;
using api::SourceError;
using testing::ScopedFileCalls;
using testing::ScopedUmask;
using testing::TempTree;

// Paths relative to the root, for comparing listings.
std::vector<std::string> relative(const TempTree& tree, const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& path : paths) {
    // Works on the text of the paths and follows no link, so a listed target shows up as what it
    // is: projects/p.md for a link found below tasks/.
    out.push_back(fs::path(path).lexically_relative(tree.root()).string());
  }
  return out;
}

// ---- Listing ------------------------------------------------------------------------

TEST(LocalMdListing, FindsItemFilesAndRefusesWhatLeavesTheRoot) {
  // The table fixes what a walk of tasks/ gives. Files are known by the path their links resolve
  // to, so one file reached by two names is listed once, and whatever resolves outside the root
  // fails the whole listing rather than being skipped.
  const struct {
    std::string name;
    std::function<void(const TempTree&)> build;
    // The order matters as well as the names, since the lists are compared element by element.
    std::vector<std::string> listed;
    // Built from the root when the listing must fail.
    std::function<SourceError(const TempTree&)> refusal;
  } cases[] = {
      {"no-folder", [](const TempTree&) {}, {}, nullptr},
      {"extensions",
       [](const TempTree& t) {
         t.write("tasks/Notes.MD", "");
         t.write("tasks/notes.txt", "");
         t.write("tasks/README", "");
         // A file called just ".md" is a hidden name without an extension, so it is no item,
         // whereas ".draft.md" below is one.
         t.write("tasks/.md", "");
         t.write("tasks/x.md/notes.txt", "");
       },
       {"tasks/Notes.MD"},
       nullptr},
      {"hidden",
       [](const TempTree& t) {
         t.write("tasks/.draft.md", "");
         t.write("tasks/.hidden/h.md", "");
       },
       {"tasks/.draft.md", "tasks/.hidden/h.md"},
       nullptr},
      {"staging",
       [](const TempTree& t) {
         t.write("tasks/a.md.veltrax-staging", "");
         t.write("tasks/.b.md.12-0.veltrax-staging", "");
         // The staging suffix rules out a folder with everything in it, so inner.md is not listed
         // although its own name would qualify.
         t.write("tasks/dir.veltrax-staging/inner.md", "");
         t.write("tasks/b.md", "");
       },
       {"tasks/b.md"},
       nullptr},
      {"component-order",
       [](const TempTree& t) {
         // Paths are ordered component by component, not as plain strings. As strings, "a-b.md"
         // and "a.md" would come before "a/b.md", because '-' and '.' sort below '/'. By component
         // "a" is a prefix of both names and comes first, and within it "b" precedes "b.c", which
         // precedes "b.md".
         t.write("tasks/\xc3\xa9.md", "");
         t.write("tasks/a.md", "");
         t.write("tasks/a-b.md", "");
         t.write("tasks/a/b.md", "");
         t.write("tasks/a/b/c.md", "");
         t.write("tasks/a/b.c/d.md", "");
       },
       {"tasks/a/b/c.md", "tasks/a/b.c/d.md", "tasks/a/b.md", "tasks/a-b.md", "tasks/a.md",
        "tasks/\xc3\xa9.md"},
       nullptr},
      {"link-to-another-kind",
       [](const TempTree& t) {
         t.write("projects/p.md", "");
         t.link("tasks/link.md", "../projects/p.md");
       },
       {"projects/p.md"},
       nullptr},
      {"links-resolve-by-target",
       [](const TempTree& t) {
         t.write("notes.txt", "");
         t.write("x.md", "");
         // The extension that counts is the target's: a.md leads to a .txt file and is dropped,
         // while b has no extension itself but leads to x.md and is listed.
         t.link("tasks/a.md", "../notes.txt");
         t.link("tasks/b", "../x.md");
       },
       {"x.md"},
       nullptr},
      {"two-links-one-file",
       [](const TempTree& t) {
         t.write("tasks/real.md", "");
         t.link("tasks/one.md", "real.md");
         t.link("tasks/two.md", "real.md");
       },
       {"tasks/real.md"},
       nullptr},
      {"link-out-of-root",
       [](const TempTree& t) { t.link("tasks/link.md", "/"); },
       {},
       [](const TempTree& t) {
         return SourceError::config((t / "tasks/link.md").string() + " escapes configured root " +
                                    t.root().string());
       }},
      {"dangling-link",
       [](const TempTree& t) { t.link("tasks/link.md", "gone.md"); },
       {},
       [](const TempTree& t) {
         // A listing fails on a link whose target is gone. The lookup by id treats the same link
         // as no item.
         return SourceError::malformed((t / "tasks/link.md").string() +
                                       ": No such file or directory");
       }},
      {"loop",
       [](const TempTree& t) {
         t.write("tasks/a.md", "");
         // The link resolves to tasks itself, which the walk is already in. Without a memory of
         // the folders visited the walk would descend through loop/loop/loop.
         t.link("tasks/loop", ".");
       },
       {},
       [](const TempTree& t) {
         return SourceError::config("directory cycle reaches " + (t / "tasks").string());
       }},
      {"two-links-one-folder",
       [](const TempTree& t) {
         t.write("shared/s.md", "");
         // There is no real cycle here, but the second link reaches a folder already visited, and
         // the walk reports that in the same words.
         t.link("tasks/l1", "../shared");
         t.link("tasks/l2", "../shared");
       },
       {},
       [](const TempTree& t) {
         return SourceError::config("directory cycle reaches " + (t / "shared").string());
       }},
      {"kind-folder-out-of-root",
       [](const TempTree& t) { t.link("tasks", "/tmp"); },
       {},
       [](const TempTree& t) {
         return SourceError::config((t / "tasks").string() + " escapes configured root " +
                                    t.root().string());
       }},
      {"not-utf8",
       [](const TempTree& t) { t.write("tasks/bad\xff.md", ""); },
       {},
       [](const TempTree& t) {
         return SourceError::malformed((t / "tasks/bad\xff.md").string() + " is not a UTF-8 path");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh tree for each case, so that no case sees the files of another.
    TempTree tree(c.name);
    c.build(tree);
    auto listed = list_item_ids(tree.root(), ItemKind::task);
    if (c.refusal) {
      ASSERT_FALSE(listed.has_value());
      EXPECT_EQ(listed.error(), c.refusal(tree));
    } else {
      ASSERT_TRUE(listed.has_value()) << listed.error().display();
      EXPECT_EQ(relative(tree, *listed), c.listed);
    }
  }
}

TEST(LocalMdListing, KindsListTheirOwnFolders) {
  TempTree tree;
  tree.write("tasks/t.md", "");
  tree.write("projects/p.md", "");
  tree.write("documents/Notes.MD", "");
  // All three folders are filled at once, so a listing that strayed into a sibling folder would
  // return more than its one path.
  const struct {
    ItemKind kind;
    std::string listed;
  } cases[] = {{ItemKind::task, "tasks/t.md"},
               {ItemKind::project, "projects/p.md"},
               {ItemKind::document, "documents/Notes.MD"}};
  for (const auto& c : cases) {
    auto listed = list_item_ids(tree.root(), c.kind);
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(relative(tree, *listed), std::vector<std::string>{c.listed});
  }
}

// ---- Lookup -------------------------------------------------------------------------

TEST(LocalMdLookup, FindsTheFileOfAnIdInsideItsKindFolder) {
  TempTree tree;
  tree.write("tasks/api/login.md", "");
  tree.write("tasks/v1.2.md", "");
  tree.write("tasks/Notes.MD", "");
  tree.write("projects/p.md", "");
  tree.write("tasks/t.md", "");
  tree.link("tasks/elsewhere.md", "../projects/p.md");
  tree.link("tasks/dangling.md", "gone.md");
  tree.link("tasks/alias.md", "t.md");
  // The message speaks of the root even for a link that stays inside it: "elsewhere" leads to
  // projects/p.md, which is outside tasks/, and a lookup of a task refuses it. The listing accepts
  // such a link and returns its target.
  const auto escapes = [&](const std::string& candidate) {
    return SourceError::config(candidate + " escapes configured root " + tree.root().string());
  };
  // A bad id is refused as such, whether or not a file is there.
  const auto outside = [](const std::string& id) {
    // Used when the id, once its dots are resolved, does not name something below tasks/. The rows
    // for "../projects/p" and "../projects/none" expect the same words, so the refusal does not
    // reveal whether the file exists.
    return SourceError::refused(id +
                                " is no task id of this folder, which names each task by its "
                                "file's path below tasks/ without .md; next: name the task that "
                                "way");
  };
  // Used when the id does resolve to a name below tasks/ but is written another way. "x/../t" and
  // "../tasks/t" both come down to t, and the message gives that form. "./missing" shows that the
  // spelling is judged before the file is looked for.
  const auto spelled = [](const std::string& id, const std::string& as) {
    return SourceError::refused("this folder spells the task id " + id + " as " + as +
                                "; next: name it " + as);
  };
  const struct {
    std::string id;
    // Three outcomes are kept apart: an error for an id that is refused, a value holding nothing
    // for a proper id without a file, and a value holding the path, written here relative to the
    // root.
    std::expected<std::optional<std::string>, SourceError> found;
  } cases[] = {
      {"api/login", "tasks/api/login.md"},
      {"v1.2", "tasks/v1.2.md"},
      {"missing", std::nullopt},
      // The lookup appends ".md" in lower case.
      {"Notes", std::nullopt},
      {"dangling", std::nullopt},
      {"../projects/p", std::unexpected(outside("../projects/p"))},
      {"../projects/none", std::unexpected(outside("../projects/none"))},
      {"../../outside", std::unexpected(outside("../../outside"))},
      {"a/..", std::unexpected(outside("a/.."))},
      {"elsewhere", std::unexpected(escapes((tree / "tasks/elsewhere.md").string()))},
      // An absolute id is no id of the folder.
      {(tree / "projects/p").string(), std::unexpected(outside((tree / "projects/p").string()))},
      // One item, one name: every other spelling of an id is refused, and
      // says the folder's own.
      {"./t", std::unexpected(spelled("./t", "t"))},
      {"t/", std::unexpected(spelled("t/", "t"))},
      {"../tasks/t", std::unexpected(spelled("../tasks/t", "t"))},
      {"api//login", std::unexpected(spelled("api//login", "api/login"))},
      {"api/./login", std::unexpected(spelled("api/./login", "api/login"))},
      {"x/../t", std::unexpected(spelled("x/../t", "t"))},
      {"./missing", std::unexpected(spelled("./missing", "missing"))},
      {"alias", std::unexpected(
                    SourceError::refused("task alias is a link to the task t; next: name it t"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto found = locate_item_file(tree.root(), ItemKind::task, c.id);
    if (!c.found) {
      ASSERT_FALSE(found.has_value());
      EXPECT_EQ(found.error(), c.found.error());
      continue;
    }
    ASSERT_TRUE(found.has_value()) << found.error().display();
    // The outer result was checked above, so this looks at the optional inside it.
    if (!*c.found) {
      EXPECT_EQ(*found, std::nullopt);
    } else {
      EXPECT_EQ(*found, tree / **c.found);
    }
  }
}

TEST(LocalMdLookup, NothingIsFoundWithoutAKindFolder) {
  TempTree tree;
  // The folder documents/ was not made, and that counts as no such item rather than as an error.
  auto found = locate_item_file(tree.root(), ItemKind::document, "a");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, std::nullopt);
}

TEST(LocalMdLookup, AnUpdateOfAMissingFileIsRefused) {
  TempTree tree;
  tree.write("projects/p.md", "");
  auto existing = locate_existing_item(tree.root(), ItemKind::project, "p");
  ASSERT_TRUE(existing.has_value());
  EXPECT_EQ(*existing, tree / "projects/p.md");
  // Where a plain lookup would answer with an empty value, this one turns it into a refusal,
  // because an update needs a file to work on.
  auto missing = locate_existing_item(tree.root(), ItemKind::project, "q");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            SourceError::refused("q names no project here; next: copy with --recreate to create "
                                 "one instead of updating"));
}

// A writer that found its file and then lost it to a delete says so, not
// that the folder held data it cannot represent.
TEST(LocalMdLookup, AFileDeletedAfterItWasFoundIsSaidToBeDeleted) {
  TempTree tree;
  tree.write("tasks/t.md", "---\ntitle: T\n---\n");
  auto found = locate_existing_item(tree.root(), ItemKind::task, "t");
  ASSERT_TRUE(found.has_value());
  // Deletes the file between the lookup and the read, as another command could.
  std::filesystem::remove(*found);
  auto read = read_item_file(*found);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(),
            SourceError::unavailable_here(
                found->string() + " was deleted by another command while this one was at work on "
                                  "it, so this one left it deleted; next: list what is there now, "
                                  "and create the item again if it should still be there"));
  // Asked only if it is there, it is simply not.
  auto present = read_item_file_if_present(*found);
  ASSERT_TRUE(present.has_value());
  EXPECT_FALSE(present->has_value());
}

// ---- Reading ------------------------------------------------------------------------

TEST(LocalMdRead, ReadsBytesExactlyAndRefusesWhatIsNotText) {
  TempTree tree;
  // The carriage returns have to survive reading, because the editors choose the line break of an
  // added line from what the file uses.
  const std::string crlf = "---\r\ntitle: A\r\n---\r\nBody\r\n";
  const auto file = tree.write("tasks/a.md", crlf);
  auto text = read_item_text(file);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, crlf);

  // The byte 0xff occurs in no valid UTF-8 text, so the read fails instead of passing on a damaged
  // string.
  const auto binary = tree.write("tasks/b.md", "---\n\xff\n---\n");
  EXPECT_EQ(read_item_text(binary).error(),
            SourceError::malformed(binary.string() + ": stream did not contain valid UTF-8"));
  // Every caller found the file first: gone now, another command deleted it.
  const auto missing = tree / "tasks/c.md";
  EXPECT_EQ(read_item_text(missing).error().message,
            missing.string() +
                " was deleted by another command while this one was at work on it, so this one "
                "left it deleted; next: list what is there now, and create the item again if it "
                "should still be there");
  // A folder can be opened for reading, but reading from it fails, and the error has to name the
  // path all the same.
  EXPECT_EQ(read_item_text(tree / "tasks").error(),
            SourceError::malformed((tree / "tasks").string() + ": Is a directory"));
}

TEST(LocalMdRead, OnlyARegularFileWithinTheBoundIsRead) {
  TempTree tree;
  tree.write("tasks/ok.md", "---\ntitle: A\n---\n");
  const auto pipe = tree / "tasks/pipe.md";
  // A pipe with no writer blocks a plain open for reading, so a reader that did not check for it
  // would hang the test here rather than fail it.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const auto big = tree.write("tasks/big.md", "---\ntitle: B\n---\n");
  // Sparse, so it costs no disk.
  fs::resize_file(big, (std::uintmax_t{64} << 20) + 1);
  struct Case {
    fs::path path;
    std::string reason;
  };
  std::vector<Case> cases = {
      {pipe, "it is a named pipe, not a regular file"},
      {big, "it holds more than 64 MiB, the most an item file may hold"},
  };
  const auto device = tree / "tasks/zero.md";
  // Making a device node takes a privilege that test runs often lack, so a refusal drops this case
  // and says so on stderr.
  if (::mknod(device.c_str(), S_IFCHR | 0600, ::makedev(1, 5)) == 0) {
    cases.push_back({device, "it is a character device, not a regular file"});
  } else {
    std::fprintf(stderr, "no device made (%s): that case is skipped\n", std::strerror(errno));
  }
  auto source = testing::source_named(tree, "md");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    const auto refused = SourceError::malformed(c.path.string() + ": " + c.reason);
    EXPECT_EQ(read_item_text(c.path).error(), refused);
    // This lower call gives the bare reason; the path in front of it is added by the item reader.
    EXPECT_EQ(read_file_directly(c.path).error(), c.reason);
    // The file name without .md is the id, so the same file is reached through the source's
    // reading and writing calls as well.
    const std::string id = c.path.stem().string();
    EXPECT_EQ(source->get_task(id).error(), refused);
    // Writers do not wait on it either.
    EXPECT_EQ(source->set_task_metadata(id, testing::metadata_key("a.b"), 1).error(), refused);
  }
  // A listing meets them and fails on the first, as on any unreadable file.
  auto listed = source->query_tasks(api::TaskQuery{}, {std::nullopt, 10});
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().kind, api::SourceErrorKind::malformed);
}

// ---- Replacement ----------------------------------------------------------------------

// The staged write's system calls, recording staging names and failing one
// chosen step.
struct SeamPlan {
  // The name of the step that fails. "write-zero" is a step of its own because a write that
  // returns 0 reports no error number, so `error` is unused for it.
  std::string failing;  // "open", "write", "write-zero", ...
  int error = 0;
  // Full paths of the files opened, recorded before a planned failure is applied, so an open that
  // fails is listed too.
  std::vector<std::string> opened;
  std::vector<std::string> synced_folders;
};
// The replacement calls below capture nothing and find their plan through this pointer. It is null
// outside a ScopedSeam, and they then behave as the system's calls do.
SeamPlan* plan = nullptr;

// The path of an open folder.
std::string folder_path(int fd) {
  // The kernel keeps a link for each open descriptor, and reading it gives the path the folder has
  // now.
  return fs::read_symlink("/proc/self/fd/" + std::to_string(fd)).string();
}

bool fails(std::string_view step) {
  if (plan == nullptr || plan->failing != step) return false;
  // The writer builds its message from errno, so a planned failure has to leave it set just as the
  // real call would.
  errno = plan->error;
  return true;
}

// Starts from the system's calls and replaces the ones a staged write goes through. A step that is
// not chosen to fail still does its real work, so the steps before the failure leave real files
// behind for the writer to clean up.
detail::FileCalls seam_calls() {
  detail::FileCalls calls = detail::system_file_calls();
  calls.open = [](int folder, const char* path, int flags, mode_t mode) {
    if (plan != nullptr) {
      // A write opens its staging file relative to an open folder, so the name alone would not say
      // where it lies. The folder's path is put in front unless the call was relative to the
      // working folder.
      plan->opened.push_back(folder == AT_FDCWD ? std::string(path)
                                                : folder_path(folder) + "/" + path);
    }
    if (fails("open")) return -1;
    return detail::system_file_calls().open(folder, path, flags, mode);
  };
  calls.write = [](int fd, const void* data, std::size_t size) -> ssize_t {
    // Stands for a system that accepts no bytes and reports no error. A writer that simply tried
    // again would loop for ever here.
    if (plan != nullptr && plan->failing == "write-zero") return 0;
    if (fails("write")) return -1;
    return ::write(fd, data, size);
  };
  calls.fchmod = [](int fd, mode_t mode) { return fails("fchmod") ? -1 : ::fchmod(fd, mode); };
  calls.fsync = [](int fd) { return fails("fsync") ? -1 : ::fsync(fd); };
  calls.close = [](int fd) {
    // The descriptor is closed for real even when the step is to fail, or each failing case would
    // leak one. The planned error number is kept aside because the real close may overwrite it.
    if (fails("close")) {
      const int error = errno;
      ::close(fd);
      errno = error;
      return -1;
    }
    return ::close(fd);
  };
  calls.rename = [](int from_folder, const char* from, int to_folder, const char* to) {
    return fails("rename") ? -1 : ::renameat(from_folder, from, to_folder, to);
  };
  calls.rename_noreplace = [](int from_folder, const char* from, int to_folder, const char* to) {
    if (fails("rename_noreplace")) return -1;
    return detail::system_file_calls().rename_noreplace(from_folder, from, to_folder, to);
  };
  calls.sync_folder = [](int folder) {
    // Recorded before the planned failure, so a test can see that the flush was attempted even
    // where it fails.
    if (plan != nullptr) plan->synced_folders.push_back(folder_path(folder));
    if (fails("sync_folder")) return -1;
    return detail::system_file_calls().sync_folder(folder);
  };
  return calls;
}

// Installs the calls for one scope. The plan is set after the calls are in place and cleared
// before they go, which is why they check it for null. It is cleared and not put back to an
// earlier value, so two of these must not be nested, and the plan has to outlive the scope.
class ScopedSeam {
 public:
  explicit ScopedSeam(SeamPlan& p) : calls_(seam_calls()) { plan = &p; }
  ~ScopedSeam() { plan = nullptr; }

 private:
  ScopedFileCalls calls_;
};

TEST(LocalMdReplace, EachFailedStepLeavesTheTargetAndNoStagingFile) {
  const struct {
    std::string step;
    int error;
    std::string reason;
    // True only for the folder flush, which comes after the rename. The caller still gets an error
    // there, although the new text is already in place.
    bool replaced;  // the rename happened before the failure
  } cases[] = {
      {"open", EACCES, "Permission denied", false},
      {"open", EROFS, "Read-only file system", false},
      {"write", ENOSPC, "No space left on device", false},
      {"write-zero", 0, "failed to write whole buffer", false},
      {"fchmod", EPERM, "Operation not permitted", false},
      {"fsync", EIO, "Input/output error", false},
      {"close", EIO, "Input/output error", false},
      {"rename", EXDEV, "Invalid cross-device link", false},
      // The rename landed; the folder could not be flushed after it.
      {"sync_folder", EIO, "Input/output error", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    TempTree tree(c.step);
    const auto file = tree.write("tasks/a.md", "old\n");
    const auto names_before = tree.names();
    SeamPlan p{c.step, c.error, {}, {}};
    FileResult<void> written;
    {
      // The seam ends before the checks, so the checks themselves run on the system's calls.
      const ScopedSeam seam(p);
      written = replace_keeping_mode(file, "new\n");
    }
    ASSERT_FALSE(written.has_value());
    // A write the system refuses this user says the fix is the folder's
    // permissions, and that the folder was reached: its display is the
    // message alone.
    const bool refused = c.error == EACCES || c.error == EPERM || c.error == EROFS;
    const std::string text = "cannot write " + file.string() + ": " + c.reason;
    if (refused) {
      const std::string whole =
          text +
          "; the folder was found, but the system lets this user write nothing there; next: "
          "make it writable for the user running veltrax, or point the source's root at a "
          "folder that is";
      EXPECT_EQ(written.error(), SourceError::unavailable_here(whole));
      EXPECT_EQ(written.error().display(), whole);
    } else {
      EXPECT_EQ(written.error(), SourceError::unavailable(text));
    }
    EXPECT_EQ(tree.read("tasks/a.md"), c.replaced ? "new\n" : "old\n");
    // The comparison covers the whole tree, so a staging file left behind by the failed step would
    // show up as an extra name.
    EXPECT_EQ(tree.names(), names_before);
    auto listed = list_item_ids(tree.root(), ItemKind::task);
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(relative(tree, *listed), std::vector<std::string>{"tasks/a.md"});
  }
}

TEST(LocalMdReplace, FolderThatCannotBeFlushedIsNoFailure) {
  TempTree tree;
  const auto file = tree.write("tasks/a.md", "old\n");
  // EINVAL is how a file system says that it cannot flush a folder at all. It is ignored, whereas
  // EIO from the same call is a failure in the table above.
  SeamPlan p{"sync_folder", EINVAL, {}, {}};
  const ScopedSeam seam(p);
  ASSERT_TRUE(write_file_atomically(file, "new\n", std::nullopt).has_value());
  EXPECT_EQ(tree.read("tasks/a.md"), "new\n");
  EXPECT_EQ(p.synced_folders, std::vector<std::string>{(tree / "tasks").string()});
}

TEST(LocalMdReplace, StagingNamesCountOnePerReplacement) {
  TempTree tree;
  const auto file = tree.write("tasks/a.md", "0");
  SeamPlan p;
  const ScopedSeam seam(p);
  ASSERT_TRUE(write_file_atomically(file, "1", std::nullopt).has_value());
  ASSERT_TRUE(write_file_atomically(file, "2", std::nullopt).has_value());
  // Checked before the elements are used below. Two replacements must open exactly two files
  // through this call.
  ASSERT_EQ(p.opened.size(), 2u);
  // A staging name is a dot, the target's name, the process id, a dash and a counter, so for
  // process 123 it could be ".a.md.123-7.veltrax-staging". It lies in the target's own folder,
  // where a rename stays within one file system.
  const std::string prefix =
      (tree / "tasks").string() + "/.a.md." + std::to_string(::getpid()) + "-";
  const std::string suffix = ".veltrax-staging";
  std::vector<std::uint64_t> counters;
  for (const auto& opened : p.opened) {
    ASSERT_TRUE(opened.starts_with(prefix) && opened.ends_with(suffix)) << opened;
    // Cuts off the known start and end, which leaves the counter's digits.
    counters.push_back(
        std::stoull(opened.substr(prefix.size(), opened.size() - prefix.size() - suffix.size())));
  }
  // The counter belongs to the process and not to the test, so its first value depends on what ran
  // before, and the step between the two is what is checked.
  EXPECT_EQ(counters[1], counters[0] + 1);
  EXPECT_EQ(tree.names("tasks"), std::vector<std::string>{"tasks/a.md"});
}

TEST(LocalMdReplace, ModesAreKeptOrTakenFromTheUmask) {
  TempTree tree;
  // With this mask a new file asked for as 0666 ends up as 0640, the mode expected for the created
  // file below, so a mode that was kept can be told from one that was taken from the mask.
  const ScopedUmask umask(027);
  const auto kept = tree.write("tasks/kept.md", "old");
  fs::permissions(kept, fs::perms(0600));
  ASSERT_TRUE(replace_keeping_mode(kept, "new").has_value());
  EXPECT_EQ(TempTree::mode_of(kept), 0600u);
  ASSERT_TRUE(replace_or_create_file(kept, "newer").has_value());
  EXPECT_EQ(TempTree::mode_of(kept), 0600u);
  EXPECT_EQ(tree.read("tasks/kept.md"), "newer");

  const auto created = tree / "tasks/new.md";
  ASSERT_TRUE(replace_or_create_file(created, "fresh").has_value());
  EXPECT_EQ(TempTree::mode_of(created), 0640u);
  EXPECT_EQ(tree.read("tasks/new.md"), "fresh");

  // A given mode is set exactly, whatever the umask.
  ASSERT_TRUE(write_file_atomically(created, "x", mode_t{0604}).has_value());
  EXPECT_EQ(TempTree::mode_of(created), 0604u);
}

TEST(LocalMdReplace, ALinkIsReplacedByAFileAndItsTargetKept) {
  TempTree tree;
  tree.write("target.md", "target");
  const auto link = tree.link("tasks/link.md", "../target.md");
  // The rename acts on the link's own name and does not follow it, so the link gives way to a
  // regular file and the text it led to is untouched.
  ASSERT_TRUE(write_file_atomically(link, "mine", std::nullopt).has_value());
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(tree.read("tasks/link.md"), "mine");
  EXPECT_EQ(tree.read("target.md"), "target");
}

TEST(LocalMdReplace, RefusalsBeforeAnythingIsWritten) {
  TempTree tree;
  tree.write("file.txt", "plain");
  tree.mkdir("tasks/folder.md");
  // Its parent is a regular file. The system calls that "not a directory" rather than "no such
  // file", so it must not be taken for a new file to create.
  const auto under_file = tree / "file.txt/x.md";
  const auto folder = tree / "tasks/folder.md";
  const auto missing = tree / "tasks/missing.md";
  const struct {
    std::string name;
    std::function<FileResult<void>()> write;
    std::string message;
  } cases[] = {
      {"component-is-a-file", [&] { return write_file_atomically(under_file, "x", std::nullopt); },
       "cannot write " + under_file.string() + ": Not a directory"},
      {"create-under-file", [&] { return replace_or_create_file(under_file, "x"); },
       "cannot write " + under_file.string() + ": Not a directory"},
      {"folder-not-writable", [&] { return replace_or_create_file(folder, "x"); },
       "cannot write " + folder.string() + ": Is a directory"},
  };
  const auto names_before = tree.names();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto written = c.write();
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), SourceError::unavailable(c.message));
  }
  // A file to keep the mode of that is gone was deleted under the writer.
  const auto kept = replace_keeping_mode(missing, "x");
  ASSERT_FALSE(kept.has_value());
  // Keeping a mode assumes the file was there, so its absence is reported as a deletion and no
  // file is made with a default mode.
  EXPECT_EQ(kept.error(), deleted_meanwhile(missing.string()).error());
  EXPECT_EQ(tree.names(), names_before);
  EXPECT_EQ(tree.read("file.txt"), "plain");
}

TEST(LocalMdReplace, AFileChangedSinceItWasReadIsNotOverwritten) {
  TempTree tree;
  const auto file = tree.write("tasks/a.md", "read\n");
  auto read = read_item_file(file);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->text, "read\n");

  // Nothing changed: the replacement lands.
  ASSERT_TRUE(replace_keeping_mode(file, "mine\n", read->identity).has_value());
  EXPECT_EQ(tree.read("tasks/a.md"), "mine\n");

  // Another writer replaces it after our read, then again edits it in place.
  auto again = read_item_file(file);
  ASSERT_TRUE(again.has_value());
  // The two rounds cover both ways a file can change. The first puts another file in its place.
  // The second keeps the same file and changes its content, growing it from 7 to 15 bytes, so
  // comparing the inode alone would miss it.
  for (const std::string_view other : {"theirs\n", "theirs, longer\n"}) {
    SCOPED_TRACE(other);
    if (other == "theirs\n") {
      ASSERT_TRUE(write_file_atomically(file, other, std::nullopt).has_value());
    } else {
      std::ofstream(file, std::ios::binary | std::ios::trunc) << other;
    }
    const auto names_before = tree.names();
    const auto written = replace_or_create_file(file, "mine again\n", again->identity);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(),
              SourceError::unavailable(file.string() +
                                       " changed while it was being written; next: run the "
                                       "command again"));
    EXPECT_EQ(tree.read("tasks/a.md"), other);
    EXPECT_EQ(tree.names(), names_before);
    // Takes the identity of the other writer's text, so the next round starts from a current read.
    again = read_item_file(file);
    ASSERT_TRUE(again.has_value());
  }

  // A file removed since it was read counts as changed.
  fs::remove(file);
  // Without an identity this call would create the file. With one, a missing file does not match
  // what was read and stays missing.
  EXPECT_FALSE(write_file_atomically(file, "x", std::nullopt, again->identity).has_value());
  EXPECT_FALSE(fs::exists(file));
}

// A child process writes one big file over and over, alternating two texts,
// and is killed at random moments: what stays is always one whole text.
TEST(LocalMdReplace, AWriterKilledMidWayLeavesOneWholeText) {
  TempTree tree;
  // The texts differ in title, letter and length, about 3 and 4 MiB, so a cut-off file or a mix of
  // the two equals neither. Their size also makes it likely that a kill lands inside a write.
  const std::string old_text = "---\ntitle: old\n---\n" + std::string(3 << 20, 'o') + "\n";
  const std::string new_text = "---\ntitle: new\n---\n" + std::string(4 << 20, 'n') + "\n";
  const auto file = tree.write("tasks/big.md", old_text);
  // A fixed seed repeats the same delays in each run, though the moment within a write still
  // depends on the scheduler.
  std::mt19937 random(20240607);
  std::uniform_int_distribution<int> delay_us(0, 40000);
  for (int kill_count = 0; kill_count < 12; ++kill_count) {
    SCOPED_TRACE(kill_count);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The loop has no way out, so the child cannot fall through into the parent's part of the
      // test; the kill is what ends it.
      for (bool which = false;; which = !which) {
        (void)write_file_atomically(file, which ? new_text : old_text, std::nullopt);
      }
    }
    ::usleep(static_cast<useconds_t>(delay_us(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Makes sure the child was still writing when it was killed. A child that had ended by itself
    // would prove nothing.
    ASSERT_TRUE(WIFSIGNALED(status));
    const std::string now = tree.read("tasks/big.md");
    EXPECT_TRUE(now == old_text || now == new_text) << "a file of " << now.size() << " bytes";
    // A killed writer cannot remove its staging file, so stray names may remain in the folder. The
    // listing is checked instead of the names on disk, since it has to pass over them.
    auto listed = list_item_ids(tree.root(), ItemKind::task);
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(relative(tree, *listed), std::vector<std::string>{"tasks/big.md"});
  }
}

// ---- Publishing without replacing ---------------------------------------------------------

// A write removes the staging files and folders that gone writers left over
// a minute ago and that this command's listing of the folder met, once per
// folder per command. No write reads an item folder for them itself.
TEST(LocalMdReplace, StagingLeftByGoneWritersIsSweptOncePerCommandFromTheListing) {
  // What listings have met and which folders were swept is kept for the whole process, so earlier
  // tests have to be cleared from it first.
  detail::forget_staging_leftovers();
  TempTree tree;
  const auto file = tree.write("tasks/a.md", "old");
  // A child that ends at once supplies a process id with no process behind it. It has to be waited
  // for, because until then it remains as a zombie and its id still exists.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const auto staging = [&](pid_t pid, int counter, std::string_view name = "a.md") {
    return fmt::format("tasks/.{}.{}-{}.veltrax-staging", name, pid, counter);
  };
  // Two minutes ago, well past the one minute after which a leftover may be removed.
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::minutes(2);
  // Hands the name back so that making a file old and keeping its name fit in one expression.
  const auto aged = [&](const std::string& relative) {
    fs::last_write_time(tree / relative, old_time);
    return relative;
  };
  const auto left = [&](const std::string& relative) {
    const auto names = tree.names("tasks");
    return std::ranges::find(names, relative) != names.end();
  };
  // The listing has to come first: it notes the leftovers it meets, and the write that follows
  // removes them.
  const auto list_and_write = [&](std::string_view text) {
    ASSERT_TRUE(list_item_ids(tree.root(), ItemKind::task).has_value());
    ASSERT_TRUE(write_file_atomically(file, text, std::nullopt).has_value());
  };
  const std::string swept = aged(tree.write(staging(gone, 1), "x").lexically_relative(tree.root()));
  tree.write(staging(gone, 2, "b.assets") + "/p.png", "p");
  // Set after the picture is written into the folder, since adding a file renews the folder's own
  // time.
  const std::string swept_folder = aged(staging(gone, 2, "b.assets"));
  // Kept: a gone writer's file from the last minute, a live writer's (this
  // process's parent), and a name that is no staging name of ours.
  const std::string recent = tree.write(staging(gone, 3), "x").lexically_relative(tree.root());
  // Old enough to be removed, but its process is alive and may still be writing, so age alone must
  // not decide.
  const std::string live =
      aged(tree.write(staging(::getppid(), 4), "x").lexically_relative(tree.root()));
  // It ends in the staging suffix but has no process id and counter, so nothing shows that a
  // writer of this program left it.
  const std::string foreign =
      aged(tree.write("tasks/.x.veltrax-staging", "x").lexically_relative(tree.root()));

  // No listing has run yet, so this write knows of no leftovers and has to leave all five names in
  // place.
  ASSERT_TRUE(write_file_atomically(file, "unlisted", std::nullopt).has_value());
  for (const auto& name : {swept, swept_folder, recent, live, foreign}) {
    EXPECT_TRUE(left(name)) << "a write that listed nothing removed " << name;
  }
  list_and_write("new");
  for (const auto& kept : {recent, live, foreign}) EXPECT_TRUE(left(kept)) << kept;
  for (const auto& gone_name : {swept, swept_folder}) EXPECT_FALSE(left(gone_name)) << gone_name;
  EXPECT_EQ(tree.read("tasks/a.md"), "new");

  // Swept once in this command: what a later listing meets waits for the next.
  const std::string later = aged(tree.write(staging(gone, 5), "x").lexically_relative(tree.root()));
  list_and_write("newer");
  EXPECT_TRUE(left(later));
  // Stands for the start of a new command, after which the same leftover is met again and removed.
  detail::forget_staging_leftovers();
  list_and_write("newest");
  EXPECT_FALSE(left(later));
  EXPECT_EQ(tree.read("tasks/a.md"), "newest");
}

// Told to stop while a write stages its bytes, the process removes what it
// staged (a file, or a folder of assets with the file in it) before it ends
// with the signal's status, and the target is as it was.
TEST(LocalMdReplace, AStopSignalDuringAWriteLeavesNothingStaged) {
  struct Case {
    const char* name;
    std::function<void(const TempTree&)> write;
  };
  const auto asset = [](std::string text) { return *api::validate_asset_name(std::move(text)); };
  // The four ways of writing each stage their bytes under another name or in another folder. The
  // existing a.md and p.png let the first and the third replace something, while the second and
  // the fourth make new names.
  const std::vector<Case> cases = {
      {"replace",
       [](const TempTree& t) {
         (void)write_file_atomically(t / "tasks/a.md", "new", std::nullopt);
       }},
      {"create", [](const TempTree& t) { (void)publish_new_file(t / "tasks/b.md", "new"); }},
      {"asset",
       [&](const TempTree& t) {
         (void)store_record_assets(t.root(), t / "tasks/a.md", {{asset("p.png"), "new"}});
       }},
      {"asset folder",
       [&](const TempTree& t) {
         (void)publish_new_asset_folder(t / "tasks/b.md", {{asset("p.png"), "new"}});
       }},
  };
  // Static because the replaced write call captures nothing. The child gets the value that was set
  // just before the fork.
  static int stop_signal = 0;
  for (const Case& c : cases) {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
      TempTree tree;
      tree.write("tasks/a.md", "old");
      tree.write("tasks/a.assets/p.png", "old");
      const auto before = tree.names("tasks");
      stop_signal = signal;
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        // Installed in the child alone, so the test process keeps its own signal handling. The
        // codes 90 and 91 differ from the expected ones and tell a failed set-up from a write that
        // returned.
        if (!platform::end_children_on_stop_signals()) ::_exit(90);
        detail::FileCalls calls = detail::system_file_calls();
        // The signal comes while the staged bytes are written.
        calls.write = [](int, const void*, std::size_t) -> ssize_t {
          ::kill(::getpid(), stop_signal);
          while (true) ::pause();
        };
        // Set after the fork, so it changes the child's copy and the parent's calls stay as they
        // were.
        detail::file_calls() = calls;
        c.write(tree);
        ::_exit(91);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status)) << c.name;
      // The child ends by exiting and not by the signal itself, with 128 plus its number: 143 for
      // SIGTERM, 130 for SIGINT and 129 for SIGHUP.
      EXPECT_EQ(WEXITSTATUS(status), 128 + signal) << c.name;
      EXPECT_EQ(tree.names("tasks"), before) << c.name << ", signal " << signal;
      EXPECT_EQ(tree.names("tasks/a.assets"), std::vector<std::string>{"tasks/a.assets/p.png"});
      EXPECT_EQ(tree.read("tasks/a.md"), "old");
      EXPECT_EQ(tree.read("tasks/a.assets/p.png"), "old");
    }
  }
}

// Swaps `tasks/sub` for a link to a folder outside the root, once, when the
// chosen call runs.
struct FolderSwap {
  fs::path folder;
  fs::path outside;
  // A write makes the chosen call more than once, and a second swap would move the link instead of
  // the folder.
  bool done = false;
  void run() {
    if (done) return;
    done = true;
    // The suffix is joined to the last component, so tasks/sub becomes tasks/sub.moved beside it,
    // and the real content can still be examined there.
    fs::rename(folder, fs::path(folder).concat(".moved"));
    fs::create_directory_symlink(outside, folder);
  }
};
FolderSwap* swap = nullptr;

TEST(LocalMdReplace, AFolderSwappedForALinkLeadsNoWriteOutsideTheRoot) {
  TempTree tree("root");
  TempTree outside("outside");
  const std::string text = "---\ntitle: X\n---\n";
  auto source = testing::source_named(tree, "md");

  // Swapped once the write has opened its folder: every step stays there.
  tree.write("tasks/sub/x.md", text);
  // The folder is already held open when the first file in it is opened. The later steps work
  // through that descriptor, which goes with the moved folder and not with the name.
  FolderSwap during{tree / "tasks/sub", outside.root()};
  swap = &during;
  detail::FileCalls calls = detail::system_file_calls();
  calls.open = [](int folder, const char* path, int flags, mode_t mode) {
    swap->run();
    return detail::system_file_calls().open(folder, path, flags, mode);
  };
  {
    const ScopedFileCalls seam(calls);
    (void)source->set_task_metadata("sub/x", testing::metadata_key("a.b"), 1);
  }
  EXPECT_TRUE(during.done);
  EXPECT_EQ(outside.names(), std::vector<std::string>{});
  EXPECT_NE(tree.read("tasks/sub.moved/x.md").find("a.b"), std::string::npos);

  // Swapped before the folder is opened: the write is refused.
  fs::remove(tree / "tasks/sub");
  fs::remove_all(tree / "tasks/sub.moved");
  const auto file = tree.write("tasks/sub/x.md", text);
  // Here the name already is a link when the folder is opened. The open does not follow it, and
  // the error is the system's for a link met where none is allowed.
  FolderSwap before{tree / "tasks/sub", outside.root()};
  swap = &before;
  calls = detail::system_file_calls();
  calls.open_folder = [](const char* folder) {
    swap->run();
    return detail::system_file_calls().open_folder(folder);
  };
  {
    const ScopedFileCalls seam(calls);
    auto set = source->set_task_metadata("sub/x", testing::metadata_key("a.b"), 1);
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error(), SourceError::unavailable("cannot write " + file.string() +
                                                    ": Too many levels of symbolic links"));
  }
  EXPECT_EQ(outside.names(), std::vector<std::string>{});
  EXPECT_EQ(tree.read("tasks/sub.moved/x.md"), text);

  // The same for an asset written beside the item.
  fs::remove(tree / "tasks/sub");
  fs::remove_all(tree / "tasks/sub.moved");
  const auto record = tree.write("tasks/sub/x.md", text);
  // The assets folder exists beforehand, so this goes through adding to a folder and not through
  // publishing a new one.
  tree.write("tasks/sub/x.assets/old.png", "old");
  FolderSwap assets{tree / "tasks/sub", outside.root()};
  swap = &assets;
  calls = detail::system_file_calls();
  calls.open = [](int folder, const char* path, int flags, mode_t mode) {
    swap->run();
    return detail::system_file_calls().open(folder, path, flags, mode);
  };
  {
    const ScopedFileCalls seam(calls);
    const CheckedAssets pic{{api::validate_asset_name("pic.png").value(), "P"}};
    EXPECT_TRUE(write_record_assets(tree.root(), record, pic).has_value());
  }
  // The pointer refers to a local of this test, so it is cleared before that goes out of scope.
  swap = nullptr;
  EXPECT_TRUE(assets.done);
  EXPECT_EQ(outside.names(), std::vector<std::string>{});
  EXPECT_EQ(tree.read("tasks/sub.moved/x.assets/pic.png"), "P");
}

TEST(LocalMdPublish, WritesANewNameAndLeavesATakenOne) {
  for (const bool flag_refused : {false, true}) {
    SCOPED_TRACE(flag_refused ? "link fallback" : "rename without replacing");
    TempTree tree(flag_refused ? "fallback" : "flag");
    tree.mkdir("tasks");
    // Where the file system refuses the flag, a hard link publishes instead.
    SeamPlan p{flag_refused ? "rename_noreplace" : "", EINVAL, {}, {}};
    const ScopedSeam seam(p);
    const auto file = tree / "tasks/a.md";
    auto first = publish_new_file(file, "first");
    ASSERT_TRUE(first.has_value()) << first.error().display();
    EXPECT_EQ(*first, Published::written);
    auto second = publish_new_file(file, "second");
    ASSERT_TRUE(second.has_value()) << second.error().display();
    // A taken name is an ordinary answer and not an error, so that a caller can go on to choose
    // another name.
    EXPECT_EQ(*second, Published::taken);
    EXPECT_EQ(tree.read("tasks/a.md"), "first");
    EXPECT_EQ(tree.names("tasks"), std::vector<std::string>{"tasks/a.md"});
  }
}

TEST(LocalMdPublish, OtherFailuresAreWriteFailures) {
  TempTree tree;
  tree.mkdir("tasks");
  // An error other than a refused flag must not lead to the fallback; it is reported, and the
  // staged file is removed.
  SeamPlan p{"rename_noreplace", EIO, {}, {}};
  const ScopedSeam seam(p);
  const auto file = tree / "tasks/a.md";
  auto published = publish_new_file(file, "x");
  ASSERT_FALSE(published.has_value());
  EXPECT_EQ(published.error(),
            SourceError::unavailable("cannot write " + file.string() + ": Input/output error"));
  EXPECT_EQ(tree.names("tasks"), std::vector<std::string>{});
}

TEST(LocalMdPublish, OneOfManyThreadsWins) {
  TempTree tree;
  tree.mkdir("tasks");
  const auto file = tree / "tasks/race.md";
  constexpr int kThreads = 8;
  std::atomic<int> written{0};
  std::atomic<int> failed{0};
  std::vector<std::string> texts;
  // Filled before the first thread starts and only read afterwards, so the threads can share it
  // without a lock.
  for (int i = 0; i < kThreads; ++i) texts.push_back("writer " + std::to_string(i));
  {
    // The inner scope ends by joining the threads, so the counts and the file are final when they
    // are read. All eight share one process id, which leaves the counter to keep their staging
    // names apart.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        auto published = publish_new_file(file, texts[i]);
        if (!published) {
          ++failed;
        } else if (*published == Published::written) {
          ++written;
        }
      });
    }
  }
  // The seven that lose must find the name taken, not fail.
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(written.load(), 1);
  EXPECT_NE(std::find(texts.begin(), texts.end(), tree.read("tasks/race.md")), texts.end());
  EXPECT_EQ(tree.names("tasks"), std::vector<std::string>{"tasks/race.md"});
}

TEST(LocalMdPublish, OneOfTwoProcessesWins) {
  TempTree tree;
  tree.mkdir("tasks");
  const auto file = tree / "tasks/race.md";
  // The pipe is a starting gate. No byte is ever written: the reads return when the last write end
  // is closed, and for that each child has to close its own copy first.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    const pid_t child = ::fork();
    // Leaves the loop instead of failing at once, so the parent still opens the gate and waits for
    // a child that did start. The missing one is reported by the count further down.
    if (child < 0) break;
    if (child == 0) {
      ::close(go[1]);
      char byte = 0;
      // Both start when the pipe closes.
      (void)::read(go[0], &byte, 1);
      // The exit code carries the outcome back: 0 for written, 1 for a name already taken and 2
      // for an error.
      auto published = publish_new_file(file, "process " + std::to_string(i));
      ::_exit(!published ? 2 : *published == Published::written ? 0 : 1);
    }
    children.push_back(child);
  }
  // Closing both ends here lets every child started go, even when one failed to start.
  ::close(go[0]);
  ::close(go[1]);
  std::vector<int> codes;
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    codes.push_back(WEXITSTATUS(status));
  }
  ASSERT_EQ(children.size(), 2u);
  // Either process may win, so the codes are put in order before they are compared.
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<int>{0, 1}));
  const std::string text = tree.read("tasks/race.md");
  EXPECT_TRUE(text == "process 0" || text == "process 1") << text;
  EXPECT_EQ(tree.names("tasks"), std::vector<std::string>{"tasks/race.md"});
}

// ---- One writer per file ----------------------------------------------------------------

TEST(LocalMdFileLock, OneHolderAtATimePerPath) {
  TempTree tree;
  // No file is written at this path, so the lock must be available for a name that does not exist
  // yet.
  const auto file = tree / "tasks/a.md";
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
          const auto lock = lock_item_file(file);
          // The count before the addition is 0 when nobody else is inside; any other value means
          // two threads held the lock together.
          if (inside.fetch_add(1) != 0) overlapped = true;
          // Gives the other threads a chance to run while the lock is held, which makes an overlap
          // more likely to show if the lock does not hold.
          std::this_thread::yield();
          inside.fetch_sub(1);
        }
      });
    }
  }
  EXPECT_FALSE(overlapped.load());

  // Another path is another lock, and a released lock can be taken again.
  const auto held = lock_item_file(file);
  const auto other = lock_item_file(tree / "tasks/b.md");
  ItemFileLock moved = lock_item_file(tree / "tasks/c.md").value();
  // Assigning a new lock has to let go of c.md, or the next line would wait for a lock this same
  // thread still holds.
  moved = lock_item_file(tree / "tasks/d.md").value();
  const auto again = lock_item_file(tree / "tasks/c.md");
  EXPECT_TRUE(held && other && again);
}

// Runs `body` in `count` child processes that start together; their exit
// codes, in child order.
std::vector<int> run_in_processes(int count, const std::function<int(int)>& body) {
  int go[2];
  // A function that returns a value cannot use the fatal checks of the test library, so the checks
  // here are the non-fatal ones.
  EXPECT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < count; ++i) {
    const pid_t child = ::fork();
    if (child < 0) break;
    if (child == 0) {
      ::close(go[1]);
      char byte = 0;
      (void)::read(go[0], &byte, 1);
      ::_exit(body(i));
    }
    children.push_back(child);
  }
  ::close(go[0]);
  ::close(go[1]);
  std::vector<int> codes;
  for (const pid_t child : children) {
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal is given 128 plus its number, so a crash cannot pass for a code
    // that `body` returned from the small range used here.
    codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }
  EXPECT_EQ(children.size(), static_cast<std::size_t>(count));
  return codes;
}

TEST(LocalMdFileLock, WritersInSeveralProcessesLoseNothing) {
  TempTree tree;
  tree.write("tasks/t.md", "---\ntitle: T\nmetadata:\n  seed: 0\n---\nBody\n");
  constexpr int kProcesses = 6;
  constexpr int kRounds = 8;
  const auto codes = run_in_processes(kProcesses, [&](int process) {
    // Opened inside the child, so the processes share no source object and meet only at the file.
    auto source = testing::source_named(tree, "md");
    for (int round = 0; round < kRounds; ++round) {
      // The tag names process and round, as in p2r5, which makes each comment and each metadata
      // key unique, so a lost write can be named.
      const std::string tag = fmt::format("p{}r{}", process, round);
      auto added = source->add_comment(
          "t", api::NewComment{api::CommentBody::create("comment " + tag).value(), std::nullopt});
      api::TaskUpdate update;
      // All writers overwrite the same title, so its final value depends on timing and is not
      // checked. The comments and keys add up instead.
      update.title = "T " + tag;
      update.metadata_set.emplace(testing::metadata_key("u." + tag), round);
      auto updated = source->update_task("t", update);
      auto set = source->set_task_metadata("t", testing::metadata_key("m." + tag), round);
      std::string failure;
      if (!added) failure = added.error().display();
      if (!updated) failure = updated.error().display();
      if (!set) failure = set.error().display();
      if (!failure.empty()) {
        // Printed because the parent learns only the exit code of a child.
        std::fprintf(stderr, "%s: %s\n", tag.c_str(), failure.c_str());
        return 1;
      }
    }
    return 0;
  });
  EXPECT_EQ(codes, std::vector<int>(kProcesses, 0));

  auto source = testing::source_named(tree, "md");
  auto task = source->get_task("t");
  ASSERT_TRUE(task && *task) << (task ? "gone" : task.error().display());
  // Six processes with eight rounds make 48 comments, so a page of 200 holds them all.
  auto comments = source->task_comments("t", {std::nullopt, 200});
  ASSERT_TRUE(comments && *comments);
  std::set<std::string> bodies;
  for (const auto& comment : (*comments)->items) bodies.insert(comment.body);
  for (int process = 0; process < kProcesses; ++process) {
    for (int round = 0; round < kRounds; ++round) {
      const std::string tag = fmt::format("p{}r{}", process, round);
      EXPECT_TRUE(bodies.contains("comment " + tag)) << tag;
      EXPECT_TRUE((*task)->metadata.contains("u." + tag)) << tag;
      EXPECT_TRUE((*task)->metadata.contains("m." + tag)) << tag;
    }
  }
}

// A delete that lands between a writer's read and its rename: the writer
// says the item was deleted and does not bring it back.
TEST(LocalMdFileLock, AWriterThatLosesToADeleteSaysSo) {
  TempTree tree;
  const auto file = tree.write("tasks/t.md", "---\ntitle: T\n---\nBody\n");
  auto source = testing::source_named(tree, "md");
  // Static because the replaced call captures nothing and has to find the path through it.
  static const fs::path* deleted = nullptr;
  deleted = &file;
  detail::FileCalls calls = detail::system_file_calls();
  // The flush comes after the staged text is written and before the rename, which puts the
  // deletion in the gap this test is about. Removing a file that is already gone is no error, so a
  // further flush does no harm.
  calls.fsync = [](int fd) {
    fs::remove(*deleted);
    return ::fsync(fd);
  };
  {
    const ScopedFileCalls seam(calls);
    auto set = source->set_task_metadata("t", testing::metadata_key("a.b"), 1);
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error(),
              SourceError::unavailable_here(
                  file.string() + " was deleted by another command while this one was at work "
                                  "on it, so this one left it deleted; next: list what is there "
                                  "now, and create the item again if it should still be there"));
  }
  // Neither the item nor the writer's staging file may remain.
  EXPECT_TRUE(tree.names("tasks").empty());
}

TEST(LocalMdFileLock, AWriterThatIgnoresTheLockIsStillCaught) {
  TempTree tree;
  const auto file = tree.write("tasks/t.md", "---\ntitle: T\n---\nBody\n");
  auto source = testing::source_named(tree, "md");
  // An editor saves in place between the read and the rename.
  static const fs::path* edited = nullptr;
  // The path outlives the calls that use it, since the seam ends inside this test.
  edited = &file;
  detail::FileCalls calls = detail::system_file_calls();
  calls.fsync = [](int fd) {
    // Appending keeps the same file and makes it longer, so the writer has to notice the change
    // from more than the inode.
    std::ofstream(*edited, std::ios::app) << "typed by hand\n";
    return ::fsync(fd);
  };
  {
    const ScopedFileCalls seam(calls);
    auto set = source->set_task_metadata("t", testing::metadata_key("a.b"), 1);
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error(), SourceError::unavailable(
                               file.string() +
                               " changed while it was being written; next: run the command again"));
  }
  // The line typed by hand is kept and the metadata is not written: the writer gives way instead
  // of merging the two.
  EXPECT_EQ(tree.read("tasks/t.md"), "---\ntitle: T\n---\nBody\ntyped by hand\n");
  EXPECT_EQ(tree.names("tasks"), std::vector<std::string>{"tasks/t.md"});
}

TEST(LocalMdFileLock, AWriterWaitsBoundedForAnotherProcess) {
  TempTree tree;
  const auto file = tree.write("tasks/t.md", "---\ntitle: T\n---\nBody\n");
  auto source = testing::source_named(tree, "md");
  // The limit is one setting for the process. It is put back before the result is checked, so a
  // failed check does not shorten the wait for later tests.
  const auto saved = item_lock_wait_limit();
  item_lock_wait_limit() = std::chrono::milliseconds(200);
  // Another process's lock, as far as this one can tell: its own open file.
  const int other = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  // This kind of lock belongs to the open file and not to the process, so a second open of the
  // same file here blocks the writer as a foreign process would.
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  auto set = source->set_task_metadata("t", testing::metadata_key("a.b"), 1);
  ::close(other);
  item_lock_wait_limit() = saved;
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error(),
            SourceError::unavailable(file.string() +
                                     " is being written by another process, which still held it "
                                     "after 0.2 s; next: run the command again"));
  EXPECT_EQ(tree.read("tasks/t.md"), "---\ntitle: T\n---\nBody\n");
  // Once it is let go, the write goes through.
  EXPECT_TRUE(source->set_task_metadata("t", testing::metadata_key("a.b"), 1).has_value());
}

// How many open files of this process are the file at `path`.
int open_copies_of(const fs::path& path) {
  // Files are compared by device and inode, so a descriptor still counts under whatever name it
  // was opened. A path without a file has no copies.
  struct stat target {};
  if (::stat(path.c_str(), &target) != 0) return 0;
  int copies = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) == 0 && st.st_dev == target.st_dev &&
        st.st_ino == target.st_ino) {
      ++copies;
    }
  }
  return copies;
}

TEST(LocalMdFileLock, AWriterCrowdedOutByOthersSaysSo) {
  TempTree tree;
  const auto file = tree.write("tasks/t.md", "---\ntitle: T\n---\nBody\n");
  auto source = testing::source_named(tree, "md");
  const auto saved = item_lock_wait_limit();
  item_lock_wait_limit() = std::chrono::milliseconds(400);
  // Other processes, as far as this one can tell: one holds the file...
  const int first = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(first, LOCK_EX), 0);
  // The outer optional tells whether the thread stored a result at all; the inner ones are the
  // call's own answer.
  std::optional<api::SourceResult<std::optional<api::Task>>> set;
  std::jthread writer(
      [&] { set = source->set_task_metadata("t", testing::metadata_key("a.b"), 1); });
  while (open_copies_of(file) < 2) std::this_thread::yield();
  // ...then writes its successor, which the next one holds before this
  // writer gets a turn.
  const auto next = tree.write("tasks/next", "---\ntitle: T\nstatus: done\n---\nBody\n");
  const int second = ::open(next.c_str(), O_RDONLY | O_CLOEXEC);
  // Locked before it takes the item's name, so there is no moment at which the new file is at the
  // path and free.
  ASSERT_EQ(::flock(second, LOCK_EX), 0);
  // The rename comes before the first lock is let go. The other way round, the writer could get
  // the lock while its file was still the current one, and would simply succeed. As it is, it gets
  // the lock of a file that is no longer at the path and has to start again with the new one,
  // which is held.
  fs::rename(next, file);
  ::close(first);
  writer.join();
  ::close(second);
  item_lock_wait_limit() = saved;
  ASSERT_TRUE(set.has_value());
  ASSERT_FALSE(set->has_value());
  // The message differs from that for a single long holder, because here the file changed hands
  // during the wait and the advice is to run fewer commands at once.
  EXPECT_EQ(set->error(),
            SourceError::unavailable(
                file.string() +
                " is being written by other processes, one after another, and was never free in "
                "the 0.4 s this write waited for it; next: run the command again once fewer "
                "commands write it at the same time"));
  // The successor's text stands, without any of this writer's change.
  EXPECT_EQ(tree.read("tasks/t.md"), "---\ntitle: T\nstatus: done\n---\nBody\n");
}

// A path's canonical form is what the system's own resolution gives, whether
// or not it passes through a link, and fails as that fails.
TEST(LocalMdFiles, CanonicalPathsAreTheSystemsResolution) {
  TempTree tree;
  tree.write("tasks/a.md", "---\ntitle: A\n---\n");
  fs::create_directory_symlink(tree / "tasks", tree / "linked");
  fs::create_symlink(tree / "tasks/a.md", tree / "tasks/b.md");
  const std::string root = fs::canonical(tree.root()).string();
  // The paths mix plain ones with links, dots, doubled and trailing slashes, a missing file and
  // the root of the file system, so a shortcut taken for plain paths has to agree with the full
  // resolution in all of them.
  for (const std::string& path :
       {root + "/tasks/a.md", root + "/tasks", root + "/linked/a.md", root + "/tasks/b.md",
        root + "/tasks/../tasks/a.md", root + "/tasks/./a.md", root + "//tasks/a.md",
        root + "/tasks/", root + "/tasks/missing.md", std::string("/"), root}) {
    SCOPED_TRACE(path);
    // Given no buffer, the call allocates one, which is freed once it has been copied.
    char* resolved = ::realpath(path.c_str(), nullptr);
    // Read at once, because the next call may change errno. It has a meaning only when no path
    // came back.
    const int error = errno;
    const auto got = detail::canonical_path(path);
    if (resolved == nullptr) {
      ASSERT_FALSE(got.has_value());
      // The error is the bare system number, so a caller can word its own message.
      EXPECT_EQ(got.error(), error);
      continue;
    }
    const std::string expected(resolved);
    std::free(resolved);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->string(), expected);
  }
}

}  // namespace
}  // namespace veltrax::local_md
