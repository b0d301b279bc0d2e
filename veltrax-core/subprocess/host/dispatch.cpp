/*
 * Answers one protocol request by looking its method up in a table and running the handler found
 * there. A handler turns the JSON parameters into a typed record where the method takes one, calls
 * the hosted source, and builds the source's answer into a JSON value; a failure at any of these
 * steps comes back as a `SourceError` instead. Parameters are decoded and checked before the
 * source is called, so a refused request changes nothing in it. The handlers share the connection,
 * from which they use the source and `queued_listed`, the switch that decides whether the `queued`
 * category may appear in an answer.
 */
#include "veltrax-core/subprocess/host/dispatch.hpp"

#include <algorithm>
#include <array>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/json_value.hpp"
#include "platform/json_write.hpp"
#include "platform/quoted.hpp"
#include "platform/unicode.hpp"
#include "veltrax-core/engine/copy/record.hpp"
#include "veltrax-plugin-api/comment_json.hpp"
#include "veltrax-plugin-api/id_json.hpp"
#include "veltrax-plugin-api/json_read.hpp"
#include "veltrax-plugin-api/params.hpp"
#include "veltrax-plugin-api/request.hpp"
#include "veltrax-plugin-api/results.hpp"
#include "veltrax-plugin-api/served_write.hpp"
#include "veltrax-plugin-api/work_json.hpp"

namespace veltrax::core::subprocess::host {

namespace {

using nlohmann::json;
using Answer = api::SourceResult<json>;

// Gives parameter errors one wording and one kind, malformed, whichever check found them. The
// reason is appended after the method's name, as in "the parameters of get_task are not the shape
// it takes: ...".
api::SourceError params_refusal(std::string_view method, std::string_view reason) {
  return api::SourceError::malformed(
      fmt::format("the parameters of {} are not the shape it takes: {}", method, reason));
}

// `Params` can't be deduced from the arguments, so callers name the record they want. The JSON is
// moved into the reader and is gone afterwards, also when reading fails.
template <class Params>
std::expected<Params, api::SourceError> decode_method_params(std::string_view method, json params) {
  auto read = api::read_params<Params>(std::move(params));
  if (!read) return std::unexpected(params_refusal(method, read.error()));
  return *std::move(read);
}

// The metadata methods check a `veltrax.copies` value as the engine does
// before sending it: a host must not store a copy record of the wrong shape.
std::expected<api::UncheckedMetadataParams, api::SourceError> decode_metadata_params(
    std::string_view method, json params) {
  auto read = decode_method_params<api::UncheckedMetadataParams>(method, std::move(params));
  // Only the one reserved key has its value checked; a value under another key goes on as it was
  // read. A failed read skips this block and is returned as it is, already worded as a refusal.
  if (read && read->key == api::copies_metadata_key()) {
    auto checked = check_copies_value(read->key.str(), read->value);
    if (!checked) return std::unexpected(params_refusal(method, checked.error()));
  }
  return read;
}

// The first text of a value tree (a member name or a string) that is not
// UTF-8, and so cannot be written as JSON text.
std::optional<std::string> unwritable_text(const json& value) {
  // Walks the tree depth first and stops at the first bad text. Numbers, booleans and null hold no
  // text, so they fall through to the end.
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (!platform::is_valid_utf8(text)) return text;
  } else if (value.is_object()) {
    for (const auto& [name, member] : value.items()) {
      // Names are checked as well as values, since an object's member name is written out as a
      // JSON string too.
      if (!platform::is_valid_utf8(name)) return name;
      if (auto bad = unwritable_text(member)) return bad;
    }
  } else if (value.is_array()) {
    for (const auto& element : value) {
      if (auto bad = unwritable_text(element)) return bad;
    }
  }
  return std::nullopt;
}

// Every value built from a source's answer passes through here. The check is made on the finished
// tree because the JSON library throws by default when it dumps text that is not UTF-8; found
// here, the same text becomes an ordinary error answer that quotes it.
template <class T>
Answer encode_method_result(const T& answer) {
  json value = platform::to_value(answer);
  if (auto bad = unwritable_text(value)) {
    return std::unexpected(api::SourceError::malformed(fmt::format(
        "this source returned data that will not serialize: the text {} is not valid UTF-8",
        platform::quoted_form(*bad))));
  }
  return value;
}

// The source's failure unchanged, or its answer built into a result.
template <class T, class Build>
Answer answer_with(api::SourceResult<T> answer, Build build) {
  // `build` runs only on success, and it runs before this function returns. That is why handlers
  // can pass lambdas that capture their local record and connection by reference.
  if (!answer) return std::unexpected(std::move(answer).error());
  return encode_method_result(build(std::move(*answer)));
}

// For source calls that return nothing on success. The peer still gets a result, an empty object,
// which sets success apart from an error.
Answer answer_done(api::SourceResult<void> answer) {
  if (!answer) return std::unexpected(std::move(answer).error());
  return json::object();
}

// Hides `queued` from a peer that did not list it. `queued` with false becomes `unknown`, `queued`
// with true stays, and the other categories pass unchanged in both cases.
api::StatusCategory downgraded(api::StatusCategory category, bool queued_listed) {
  if (category == api::StatusCategory::queued && !queued_listed) {
    return api::StatusCategory::unknown;
  }
  return category;
}

// Works for types with a `status.category`, here tasks and projects. Only the category is
// replaced; the rest of the status and of the item stays as the source gave it.
template <class Item>
Item downgrade_status(Item item, bool queued_listed) {
  item.status.category = downgraded(item.status.category, queued_listed);
  return item;
}

template <class Item>
std::optional<Item> downgrade_status(std::optional<Item> item, bool queued_listed) {
  // The argument is the item itself, not the optional, so this calls the overload above rather
  // than recursing. An empty optional stays empty.
  if (item) item = downgrade_status(std::move(*item), queued_listed);
  return item;
}

// The task sits one level down in the outcome, so it needs its own step; the outcome's other
// members are left alone.
std::optional<api::TaskUpdateOutcome> downgrade_outcome_status(
    std::optional<api::TaskUpdateOutcome> outcome, bool queued_listed) {
  if (outcome) outcome->task = downgrade_status(std::move(outcome->task), queued_listed);
  return outcome;
}

// `AssetsWritten` with both members always present.
struct WrittenAssets {
  // A view that owns nothing: the `AssetsWritten` it refers to must live until the JSON has been
  // built.
  const api::AssetsWritten& written;
};

void write_json(platform::JsonWriter& w, const WrittenAssets& value) {
  w.begin_object();
  w.member("id", value.written.id);
  w.member("content", value.written.content);
  w.end_object();
}

// The one detail a read of one task must answer, or why the answer is not one.
api::SourceResult<api::TaskDetail> check_detail_answer(const api::NativeId& id,
                                                       std::vector<api::TaskDetail> details) {
  // The count comes first because `front()` on an empty vector is undefined. Both no details and
  // two details for one task end here as a malformed answer.
  if (details.size() != 1) {
    return std::unexpected(api::SourceError::malformed(fmt::format(
        "the hosted source answered {} details for one read of task {}", details.size(), id)));
  }
  auto& detail = details.front();
  // A detail can carry its own failure although the call as a whole succeeded, and that failure
  // becomes the answer. Past this line the task can be opened, but it may still be none.
  if (!detail.task) return std::unexpected(std::move(detail.task).error());
  // A task that is none passes, since there is no id to compare; only a task with a different id
  // is turned away.
  if (*detail.task && (*detail.task)->id != id) {
    return std::unexpected(api::SourceError::malformed(fmt::format(
        "the hosted source answered a read of task {} with task {}", id, (*detail.task)->id)));
  }
  return std::move(detail);
}

// Requires a detail whose task is not a failure, which `check_detail_answer` has made sure of;
// opening a failed one here would be undefined behaviour.
api::TaskDetailResult detail_result(api::TaskDetail detail, bool queued_listed) {
  api::TaskDetailResult result;
  // Without a task the result stays empty, and comments in the detail are not carried over.
  if (!*detail.task) return result;
  result.task = downgrade_status(std::move(**detail.task), queued_listed);
  // The comments have three states. Left out, they set neither member; read well, they fill
  // `page`; failed, they fill `comments_error`, so the task is still answered when only its
  // comments could not be read.
  if (detail.comments) {
    if (*detail.comments) {
      result.page = std::move(**detail.comments);
    } else {
      result.comments_error = std::move(*detail.comments).error();
    }
  }
  return result;
}

// Shared by `write_task` and `write_document`. The parameters arrive already read, with a failure
// as plain text, so this function words the refusal itself instead of using `with_params`.
template <class Item>
Answer dispatch_served_write(HostConnection& c, std::string_view method,
                             std::expected<api::ServedWrite<Item>, std::string> read) {
  if (!read) return std::unexpected(params_refusal(method, read.error()));
  // Binds by reference into `read`, which has to outlive both names.
  auto& [write, assets] = *read;
  // The presence of assets decides both the source call and the form of the answer: without them a
  // plain write answers a `WriteResult`, with them the answer is the id together with the content.
  if (!assets) {
    api::SourceResult<api::NativeId> id;
    // Chosen at compile time, so the write is only ever passed to the call for its own type.
    // Anything other than a task takes the document branch; a third item type would need a branch
    // of its own here and below.
    if constexpr (std::is_same_v<Item, api::Task>) {
      id = c.source->write_task(write);
    } else {
      id = c.source->write_document(write);
    }
    return answer_with(std::move(id), [](api::NativeId id) { return api::WriteResult{id}; });
  }
  api::SourceResult<api::AssetsWritten> written;
  if constexpr (std::is_same_v<Item, api::Task>) {
    written = c.source->write_task_with_assets(write, *assets, std::nullopt);
  } else {
    written = c.source->write_document_with_assets(write, *assets, std::nullopt);
  }
  // The peer reads the error's JSON form alone, so the images the failed
  // write left uploaded are said in its message.
  if (!written) return std::unexpected(api::with_uploads_said(std::move(written).error()));
  // `WrittenAssets` refers to the local `written`, which is alive for the whole expression, and
  // the value returned holds copies.
  return encode_method_result(WrittenAssets{*written});
}

// Reads the method's record, then answers with `run(connection, record)`.
template <class Params, class Run>
Answer with_params(HostConnection& c, std::string_view method, json params, Run run) {
  // When the record can't be read, `run` is not called and the source is not touched.
  auto read = decode_method_params<Params>(method, std::move(params));
  if (!read) return std::unexpected(std::move(read).error());
  return run(c, *std::move(read));
}

using Handler = Answer (*)(HostConnection&, std::string_view method, json params);

// The handler is a plain function pointer, so the lambdas in the table can't capture anything;
// what they need comes in through the connection and the other arguments.
struct Method {
  std::string_view name;
  Handler handler;
};

// The size has to follow the entries. One entry too many does not compile, but one too few for the
// size compiles and leaves a last element with an empty name and a null handler, which a request
// with an empty method name would find and call.
const std::array<Method, 33> kMethods = {{
    {"health",
     [](HostConnection& c, std::string_view, json) -> Answer {
       // The parameters are not looked at, so `health` answers whatever was sent with it.
       return answer_with(c.source->health(), [](api::Health h) { return h; });
     }},
    {"get_task",
     [](HostConnection& c, std::string_view m, json p) {
       return with_params<api::IdParams>(c, m, std::move(p), [](HostConnection& c, auto r) {
         // A task that is none is still a successful answer, a `TaskResult` without a task; only a
         // failure reported by the source becomes an error. The other reads of single items work
         // the same way.
         return answer_with(c.source->get_task(r.id), [&](std::optional<api::Task> task) {
           return api::TaskResult{downgrade_status(std::move(task), c.queued_listed)};
         });
       });
     }},
    {"get_task_detail",
     [](HostConnection& c, std::string_view m, json p) {
       return with_params<api::TaskDetailParams>(
           c, m, std::move(p), [](HostConnection& c, auto r) -> Answer {
             // The source's call takes a list of ids and answers a list, while the protocol method
             // asks for one task. The single id is wrapped here and `check_detail_answer` unwraps
             // the reply.
             auto details = c.source->get_task_detail({r.id}, r.comments);
             if (!details) return std::unexpected(std::move(details).error());
             auto detail = check_detail_answer(r.id, std::move(*details));
             if (!detail) return std::unexpected(std::move(detail).error());
             return encode_method_result(detail_result(std::move(*detail), c.queued_listed));
           });
     }},
    {"get_project",
     [](HostConnection& c, std::string_view m, json p) {
       return with_params<api::IdParams>(c, m, std::move(p), [](HostConnection& c, auto r) {
         return answer_with(c.source->get_project(r.id), [&](std::optional<api::Project> item) {
           return api::ProjectResult{downgrade_status(std::move(item), c.queued_listed)};
         });
       });
     }},
    {"get_document",
     [](HostConnection& c, std::string_view m, json p) {
       return with_params<api::IdParams>(c, m, std::move(p), [](HostConnection& c, auto r) {
         // Documents go out as the source gave them, without the downgrade that tasks and projects
         // get.
         return answer_with(c.source->get_document(r.id), [](std::optional<api::Document> item) {
           return api::DocumentResult{std::move(item)};
         });
       });
     }},
    {"query_tasks",
     [](HostConnection& c, std::string_view m, json p) {
       return with_params<api::TaskQueryParams>(
           c, m, std::move(p), [](HostConnection& c, auto r) {
             return answer_with(c.source->query_tasks(r.query, r.page),
                                [&](api::Page<api::Task> page) {
                                  // Replaces the items in place, so their number and order and the
                                  // page's other members stay as the source returned them.
                                  for (auto& task : page.items) {
                                    task = downgrade_status(std::move(task), c.queued_listed);
                                  }
                                  return page;
                                });
           });
     }},
    {"query_projects",
     [](HostConnection& c, std::string_view m, json p) {
       return with_params<api::ProjectQueryParams>(
           c, m, std::move(p), [](HostConnection& c, auto r) {
             return answer_with(c.source->query_projects(r.query, r.page),
                                [&](api::Page<api::Project> page) {
                                  for (auto& item : page.items) {
                                    item = downgrade_status(std::move(item), c.queued_listed);
                                  }
                                  return page;
                                });
           });
     }},
    {"query_documents",
     [](HostConnection& c, std::string_view m, json p) {
       return with_params<api::DocumentQueryParams>(
           c, m, std::move(p), [](HostConnection& c, auto r) {
             // The page is already in the form to be sent, so the builder hands it straight back;
             // it is there because `answer_with` needs one.
             return answer_with(c.source->query_documents(r.query, r.page),
                                [](api::Page<api::Document> page) { return page; });
           });
     }},
    {"labels",
     [](HostConnection& c, std::string_view m, json p) {
       return with_params<api::LabelParams>(c, m, std::move(p), [](HostConnection& c, auto r) {
         return answer_with(c.source->labels(r.page),
                            [](api::Page<api::Label> page) { return page; });
       });
     }},
    {"task_dependencies",
     [](HostConnection& c, std::string_view m, json p) {
       return with_params<api::DependencyParams>(
           c, m, std::move(p), [](HostConnection& c, auto r) {
             return answer_with(c.source->task_dependencies(r.id, r.direction, r.page),
                                [](api::Page<api::DependencyEdge> page) { return page; });
           });
     }},
    {"project_dependencies",
     [](HostConnection& c, std::string_view m, json p) {
       return with_params<api::DependencyParams>(
           c, m, std::move(p), [](HostConnection& c, auto r) {
             return answer_with(c.source->project_dependencies(r.id, r.direction, r.page),
                                [](api::Page<api::DependencyEdge> page) { return page; });
           });
     }},
    {"write_task",
     [](HostConnection& c, std::string_view m, json p) {
       // The parameters are read before the call is made, and the result of that, good or bad, is
       // passed along for `dispatch_served_write` to sort out.
       return dispatch_served_write<api::Task>(c, m, api::read_served_task_write(std::move(p)));
     }},
    {"write_project",
     [](HostConnection& c, std::string_view m, json p) {
       return with_params<api::ProjectWriteParams>(
           c, m, std::move(p), [](HostConnection& c, auto r) {
             return answer_with(c.source->write_project(r.write),
                                [](api::NativeId id) { return api::WriteResult{id}; });
           });
     }},
    {"write_document",
     [](HostConnection& c, std::string_view m, json p) {
       return dispatch_served_write<api::Document>(c, m,
                                                   api::read_served_document_write(std::move(p)));
     }},
    {"set_task_status",
     [](HostConnection& c, std::string_view m, json p) {
       return with_params<api::StatusParams>(c, m, std::move(p), [](HostConnection& c, auto r) {
         // The category asked for reaches the source unchanged; only the answer is downgraded. If
         // a peer that did not list `queued` asks for it and the source answers `queued`, the peer
         // is told `unknown`, though the source was asked for `queued`.
         return answer_with(c.source->set_task_status(r.id, r.category),
                            [&](std::optional<api::Status> status) {
                              if (status) {
                                status->category =
                                    downgraded(status->category, c.queued_listed);
                              }
                              return api::StatusResult{std::move(status)};
                            });
       });
     }},
    {"set_task_priority",
     [](HostConnection& c, std::string_view m, json p) {
       return with_params<api::PriorityParams>(c, m, std::move(p), [](HostConnection& c, auto r) {
         return answer_with(c.source->set_task_priority(r.id, r.priority),
                            [](std::optional<api::Priority> priority) {
                              return api::PriorityResult{priority};
                            });
       });
     }},
    {"set_task_content",
     [](HostConnection& c, std::string_view m, json p) {
       return with_params<api::ContentParams>(c, m, std::move(p), [](HostConnection& c, auto r) {
         // Only whether the source returned an id counts. If it did, the answer carries the id
         // from the request, not the one returned; if not, the answer is none.
         return answer_with(c.source->set_task_content(r.id, r.content),
                            [&](std::optional<api::NativeId> written) {
                              // The engine checks the echo against the id it sent.
                              return api::ContentResult{written ? std::optional(r.id)
                                                                : std::nullopt};
                            });
       });
     }},
    {"set_delivered_by",
     [](HostConnection& c, std::string_view m, json p) {
       return with_params<api::DeliveredByParams>(
           c, m, std::move(p), [](HostConnection& c, auto r) {
             // As with `set_task_content`, the source's list only shows that the write took place.
             // The peer gets back the list it sent, or none.
             return answer_with(c.source->set_delivered_by(r.id, r.delivered_by),
                                [&](std::optional<std::vector<api::TaskRef>> written) {
                                  return api::DeliveredByResult{
                                      written ? std::optional(r.delivered_by) : std::nullopt};
                                });
           });
     }},
    {"set_task_metadata",
     [](HostConnection& c, std::string_view m, json p) -> Answer {
       // `with_params` would skip the check on copy records, so the three metadata methods decode
       // by hand. `r` stays a local of the handler, and the source is given its members.
       auto r = decode_metadata_params(m, std::move(p));
       if (!r) return std::unexpected(std::move(r).error());
       return answer_with(c.source->set_task_metadata(r->id, r->key, r->value),
                          [&](std::optional<api::Task> task) {
                            return api::TaskResult{downgrade_status(std::move(task),
                                                                    c.queued_listed)};
                          });
     }},
    {"set_project_metadata",
     [](HostConnection& c, std::string_view m, json p) -> Answer {
       auto r = decode_metadata_params(m, std::move(p));
       if (!r) return std::unexpected(std::move(r).error());
       return answer_with(c.source->set_project_metadata(r->id, r->key, r->value),
                          [&](std::optional<api::Project> item) {
                            return api::ProjectResult{downgrade_status(std::move(item),
                                                                       c.queued_listed)};
                          });
     }},
    {"set_document_metadata",
     [](HostConnection& c, std::string_view m, json p) -> Answer {
       auto r = decode_metadata_params(m, std::move(p));
       if (!r) return std::unexpected(std::move(r).error());
       return answer_with(c.source->set_document_metadata(r->id, r->key, r->value),
                          [](std::optional<api::Document> item) {
                            return api::DocumentResult{std::move(item)};
                          });
     }},
    {"update_task",
     [](HostConnection& c, std::string_view m, json p) {
       return with_params<api::UpdateParams>(c, m, std::move(p), [](HostConnection& c, auto r) {
         return answer_with(c.source->update_task(r.id, r.update),
                            [&](std::optional<api::TaskUpdateOutcome> outcome) {
                              return api::UpdateResult{
                                  downgrade_outcome_status(std::move(outcome), c.queued_listed)};
                            });
       });
     }},
    {"delete_task",
     [](HostConnection& c, std::string_view m, json p) {
       return with_params<api::DeleteParams>(c, m, std::move(p), [](HostConnection& c, auto r) {
         // There is no none answer for the three deletes: the source either succeeds, giving an
         // empty object, or its error is passed on.
         return answer_done(c.source->delete_task(r.id));
       });
     }},
    {"delete_project",
     [](HostConnection& c, std::string_view m, json p) {
       return with_params<api::DeleteParams>(c, m, std::move(p), [](HostConnection& c, auto r) {
         return answer_done(c.source->delete_project(r.id));
       });
     }},
    {"delete_document",
     [](HostConnection& c, std::string_view m, json p) {
       return with_params<api::DeleteParams>(c, m, std::move(p), [](HostConnection& c, auto r) {
         return answer_done(c.source->delete_document(r.id));
       });
     }},
    {"task_comments",
     [](HostConnection& c, std::string_view m, json p) {
       return with_params<api::CommentsParams>(c, m, std::move(p), [](HostConnection& c, auto r) {
         return answer_with(c.source->task_comments(r.task, r.page),
                            [](std::optional<api::Page<api::Comment>> page) {
                              return api::CommentsResult{std::move(page)};
                            });
       });
     }},
    {"add_comment",
     [](HostConnection& c, std::string_view m, json p) {
       return with_params<api::AddCommentParams>(
           c, m, std::move(p), [](HostConnection& c, auto r) {
             return answer_with(c.source->add_comment(r.task, r.comment),
                                [](std::optional<api::Comment> comment) {
                                  return api::CommentResult{std::move(comment)};
                                });
           });
     }},
    {"edit_comment",
     [](HostConnection& c, std::string_view m, json p) {
       return with_params<api::EditCommentParams>(
           c, m, std::move(p), [](HostConnection& c, auto r) {
             return answer_with(c.source->edit_comment(r.task, r.comment, r.body),
                                [](std::optional<api::Comment> comment) {
                                  return api::CommentResult{std::move(comment)};
                                });
           });
     }},
    {"delete_comment",
     [](HostConnection& c, std::string_view m, json p) {
       return with_params<api::DeleteCommentParams>(
           c, m, std::move(p), [](HostConnection& c, auto r) {
             return answer_with(c.source->delete_comment(r.task, r.comment),
                                [](std::optional<api::NativeId> deleted) {
                                  return api::DeletedCommentResult{std::move(deleted)};
                                });
           });
     }},
    {"write_comment_copy",
     [](HostConnection& c, std::string_view m, json p) {
       return with_params<api::CommentCopyParams>(
           c, m, std::move(p), [](HostConnection& c, auto r) -> Answer {
             // Despite its name, the function's result is true when the origin is acceptable and
             // carries an error when it is not. It is asked first, so a bad origin is refused
             // before the source writes anything.
             auto origin = api::bad_origin_task_error(r.copy.origin);
             if (!origin) return std::unexpected(std::move(origin).error());
             return answer_with(c.source->write_comment_copy(r.task, r.existing, r.copy),
                                [](std::optional<api::Comment> comment) {
                                  return api::CommentResult{std::move(comment)};
                                });
           });
     }},
    {"write_comment_copies",
     [](HostConnection& c, std::string_view m, json p) {
       return with_params<api::CommentCopiesParams>(
           c, m, std::move(p), [](HostConnection& c, auto r) -> Answer {
             // All steps are checked before the first is carried out. A bad origin in the third
             // step therefore refuses the whole request, rather than leaving the first two
             // written.
             for (const api::CommentCopyStep& entry : r.steps) {
               // `get_if` gives null for a step that is not a write; such a step has no copy to
               // check here and is passed over.
               const auto* write = std::get_if<api::CommentCopyStep::Write>(&entry.step);
               if (write == nullptr) continue;
               auto origin = api::bad_origin_task_error(write->copy.origin);
               if (!origin) return std::unexpected(std::move(origin).error());
             }
             // The hosted source writes the run as it would in process: a
             // Markdown folder replaces the task file once for all of it.
             api::CommentCopiesDone run = c.source->write_comment_copies(r.task, r.steps);
             // This source call returns no error of its own: a failure travels inside the result
             // next to the steps already done, so the peer can see how far the run got. That is
             // why it is encoded directly and not through `answer_with`.
             return encode_method_result(api::CommentCopiesResult{
                 std::move(run.done), std::move(run.failure), run.task_gone});
           });
     }},
    {"metering",
     [](HostConnection& c, std::string_view, json) {
       // Ignores its parameters like `health`, and a source without metering data answers none,
       // which is a success.
       return answer_with(c.source->metering(), [](std::optional<api::Metering> metering) {
         return api::MeteringResult{std::move(metering)};
       });
     }},
    {"end_command",
     [](HostConnection& c, std::string_view m, json p) -> Answer {
       // No member is read, but the parameters must still be an object: `{}` and `{"x": 1}` are
       // accepted, while `null` and `[]` are refused before the source hears that the command has
       // ended.
       if (!p.is_object()) {
         return std::unexpected(params_refusal(
             m, fmt::format("invalid type: {}, expected a map", api::describe_json(p))));
       }
       return answer_done(c.source->end_command());
     }},
}};

}  // namespace

// The way in to everything above. The name has to match a table entry exactly, including case, and
// the parameters are handed over to the handler.
Answer dispatch_request(HostConnection& connection, std::string_view method, json params) {
  const auto found = std::ranges::find(kMethods, method, &Method::name);
  // This must come before `found` is used, because the end of the table is not an entry. An
  // unknown method is answered with an error that names it and the protocol version, so the peer
  // gets a reply like any other.
  if (found == kMethods.end()) {
    return std::unexpected(api::SourceError::malformed(
        fmt::format("protocol version {} has no method called {}", api::kProtocolVersion,
                    platform::quoted_form(method))));
  }
  return found->handler(connection, method, std::move(params));
}

}  // namespace veltrax::core::subprocess::host
