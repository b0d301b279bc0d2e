// A small world for the write boundary's tests: three sources whose declared
// visibilities a test sets, and write-policy commands that are shell scripts
// logging what they were asked.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/scripted_source.hpp"
#include "veltrax-core/engine/copy/boundary.hpp"
#include "veltrax-core/engine/engine.hpp"

namespace veltrax::core::boundary_test {

// A scripted source whose backend privacy a test chooses, and which logs
// the targets it was asked about. Its task and document queries keep only
// the items filed under the project they name, as a source declaring
// projects does.
class PrivacySource : public test::ScriptedSource {
 public:
  api::SourceResult<api::Page<api::Task>> query_tasks(const api::TaskQuery& query,
                                                      const api::PageRequest& page) override {
    return filtered(test::ScriptedSource::query_tasks(query, page), query.project);
  }
  api::SourceResult<api::Page<api::Document>> query_documents(
      const api::DocumentQuery& query, const api::PageRequest& page) override {
    return filtered(test::ScriptedSource::query_documents(query, page), query.project);
  }

  void set_store_visibility(api::SourceResult<api::StoreVisibility> answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  std::vector<api::StoreTarget> privacy_targets() const {
    std::lock_guard lock(mutex_);
    return targets_;
  }
  api::SourceResult<api::StoreVisibility> store_visibility(
      const api::StoreTarget& target) override {
    std::lock_guard lock(mutex_);
    targets_.push_back(target);
    return answer_;
  }

 private:
  // A page may hold fewer rows than asked for.
  template <class Item>
  static api::SourceResult<api::Page<Item>> filtered(api::SourceResult<api::Page<Item>> page,
                                                     const api::ProjectFilter& project) {
    const auto* is = std::get_if<api::ProjectFilter::Is>(&project.value);
    if (page && is) {
      std::erase_if(page->items, [&](const Item& item) { return item.project != is->id; });
    }
    return page;
  }

  mutable std::mutex mutex_;
  api::SourceResult<api::StoreVisibility> answer_ = api::StoreVisibility::private_;
  std::vector<api::StoreTarget> targets_;
};

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "veltrax-boundary-XXXXXX");
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string file(const std::string& name) const { return (path_ / name).string(); }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(file(name)) << text;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(file(name));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The file's lines; none for a missing file.
  std::vector<std::string> lines(const std::string& name) const {
    std::vector<std::string> out;
    std::istringstream in(read(name));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  std::filesystem::path path_;
};

inline api::Repository repo(const std::string& text) {
  return *api::parse_repository_origin(text);
}

template <class Item>
Item item(std::string id, api::Classification classification = api::Classification::public_,
          std::vector<std::string> repositories = {}) {
  Item out;
  out.id = std::move(id);
  out.title = "title of " + out.id;
  out.classification = classification;
  for (const auto& r : repositories) out.repositories.push_back(repo(r));
  return out;
}

template <class Item>
Item filed(Item in, std::string project) {
  in.project = std::move(project);
  return in;
}

// Sources `ops`, `vault` and `work`, every one declared `unknown` until a
// test says otherwise. The visibility command reads a repository holding
// "open" as public and one holding "secret" as private, and fails on any
// other; the check command answers what `answer_check` last set (a pass at
// first). Both log each request they receive, one a line.
class World {
 public:
  World() { answer_check(R"({"verdict":"pass"})", 0); }

  std::shared_ptr<PrivacySource> ops = std::make_shared<PrivacySource>();
  std::shared_ptr<PrivacySource> vault = std::make_shared<PrivacySource>();
  std::shared_ptr<PrivacySource> work = std::make_shared<PrivacySource>();
  std::map<std::string, config::SourceVisibility> visibility = {
      {"ops", config::SourceVisibility::Unknown},
      {"vault", config::SourceVisibility::Unknown},
      {"work", config::SourceVisibility::Unknown}};
  std::optional<config::WritePolicyConfig> policy;
  std::optional<std::vector<std::string>> scope;
  TempDir dir;

  void declare(const std::string& source, config::SourceVisibility declared) {
    visibility[source] = declared;
  }

  config::PolicyCommand visibility_command() const {
    return {"sh", "-c",
            "input=$(cat); printf '%s\\n' \"$input\" >> " + dir.file("visibility.log") +
                "; case \"$input\" in *open*) printf '{\"visibility\":\"public\"}';; "
                "*secret*) printf '{\"visibility\":\"private\"}';; *) exit 1;; esac"};
  }
  config::PolicyCommand check_command() const {
    return {"sh", "-c",
            "cat >> " + dir.file("check.log") + "; echo >> " + dir.file("check.log") + "; cat " +
                dir.file("answer") + "; exit \"$(cat " + dir.file("code") + ")\""};
  }
  void use_commands(bool with_visibility = true, bool with_check = true) {
    policy = config::WritePolicyConfig{};
    if (with_visibility) policy->visibility_command = visibility_command();
    if (with_check) policy->check_command = check_command();
  }
  void answer_check(const std::string& answer, int code) const {
    dir.write("answer", answer);
    dir.write("code", std::to_string(code));
  }
  std::vector<std::string> checks() const { return dir.lines("check.log"); }
  std::vector<std::string> visibility_asks() const { return dir.lines("visibility.log"); }

  Engine engine() const {
    std::vector<ConfiguredSource> sources = {config::BuiltSource{"ops", ops},
                                             config::BuiltSource{"vault", vault},
                                             config::BuiltSource{"work", work}};
    config::RouteTable routing;
    routing.visibility = visibility;
    WriteBoundary boundary = build_write_policy_from_config(policy, visibility);
    boundary.term_scope = scope;
    return Engine(std::move(sources), {}, std::move(boundary), std::move(routing), {});
  }
};

}  // namespace veltrax::core::boundary_test
