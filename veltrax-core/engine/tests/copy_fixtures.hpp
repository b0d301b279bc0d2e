// Items and a small world of scripted sources the copy engine's tests share.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/scripted_source.hpp"
#include "veltrax-core/engine/engine.hpp"
#include "veltrax-plugin-api/comment.hpp"

namespace veltrax::core::copy_test {

inline api::Task task(std::string id, std::string title = "a task",
                      std::optional<std::string> version = std::nullopt) {
  api::Task out;
  out.id = std::move(id);
  out.title = std::move(title);
  out.status = api::Status{api::StatusCategory::todo, "Todo"};
  out.version = std::move(version);
  return out;
}

inline api::Project project(std::string id, std::string title = "a project") {
  api::Project out;
  out.id = std::move(id);
  out.title = std::move(title);
  return out;
}

inline api::Document document(std::string id, std::string title = "a document") {
  api::Document out;
  out.id = std::move(id);
  out.title = std::move(title);
  return out;
}

// A comment created `second` seconds after the epoch.
inline api::Comment comment(std::string id, std::string body, int second = 0) {
  api::Comment out;
  out.id = std::move(id);
  out.body = std::move(body);
  out.created_at = api::Timestamp(std::chrono::seconds(second));
  return out;
}

inline api::DependencyEdge edge_to(std::string from, std::string to,
                                   api::ItemKind kind = api::ItemKind::task) {
  auto endpoint = [&](std::string id) { return *api::parse_dependency_endpoint(id, kind); };
  return api::DependencyEdge{endpoint(std::move(from)), endpoint(std::move(to)),
                             api::DependencyKind::blocks};
}

inline api::TaskRef ref(std::string_view text) {
  return *api::parse_task_ref(text);
}

// Sources by name, each a scripted source declaring comments native and
// pages of `page` rows, with the visibility a test declares; a name given
// to `break_source` is configured but could not be built.
class CopyWorld {
 public:
  std::shared_ptr<test::ScriptedSource> add(const std::string& name, std::uint32_t page = 100) {
    auto source = std::make_shared<test::ScriptedSource>("scripted");
    auto capabilities = test::plain_capabilities();
    capabilities.max_page_size = page;
    source->set_capabilities(capabilities);
    sources_[name] = source;
    return source;
  }
  void add_source(const std::string& name, std::shared_ptr<api::TaskSource> source) {
    sources_[name] = std::move(source);
  }
  void break_source(const std::string& name, api::SourceError error) {
    broken_.push_back(config::BrokenSource{name, "scripted", std::move(error)});
  }
  void declare(const std::string& name, config::SourceVisibility visibility) {
    visibility_[name] = visibility;
  }
  // The write boundary the engine holds; an inactive one unless set.
  void set_boundary(WriteBoundary boundary) { boundary_ = std::move(boundary); }

  Engine engine() const {
    std::vector<ConfiguredSource> sources;
    for (const auto& [name, source] : sources_)
      sources.push_back(config::BuiltSource{name, source});
    for (const auto& broken : broken_) sources.push_back(broken);
    config::RouteTable routing;
    routing.visibility = visibility_;
    return Engine(std::move(sources), {}, boundary_, std::move(routing), {});
  }

 private:
  WriteBoundary boundary_;
  std::map<std::string, std::shared_ptr<api::TaskSource>> sources_;
  std::vector<config::BrokenSource> broken_;
  std::map<std::string, config::SourceVisibility> visibility_;
};

// A scripted source that keeps a copied comment's origin in its body and
// reads it back out, as a source without a field for it does.
class OriginInBodySource : public test::ScriptedSource {
 public:
  api::SourceResult<std::optional<api::Page<api::Comment>>> task_comments(
      const api::NativeId& task, const api::PageRequest& page) override {
    auto read = ScriptedSource::task_comments(task, page);
    if (read && *read) {
      for (api::Comment& comment : (*read)->items) {
        comment = api::parse_comment_origin_marker(std::move(comment));
      }
    }
    return read;
  }
};

}  // namespace veltrax::core::copy_test
