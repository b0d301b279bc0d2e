/*
 * Converts request envelopes and the records of the `initialize` handshake to and from JSON. A
 * reader lists its members on a RecordReader and returns what `.read()` reports; a writer puts
 * them out between begin_object and end_object, so a member added to a record belongs in both
 * lists. InitializeParams nests an EngineIdentity, and read_request takes a whole line of text.
 */
#include "veltrax-plugin-api/request.hpp"

#include <fmt/format.h>

#include "platform/quoted.hpp"
#include "veltrax-plugin-api/checked_read.hpp"

namespace veltrax::api {

void write_json(platform::JsonWriter& w, const Request& request) {
  w.begin_object();
  w.member("id", request.id);
  w.member("method", request.method);
  w.member("params", request.params);
  w.end_object();
}

bool read_json(JsonReader& in, Request& out) {
  return RecordReader(in, "Request")
      .required("id", out.id)
      .required("method", out.method)
      .required("params", out.params)
      .read();
}

std::expected<Request, std::string> read_request(std::string_view line) {
  return message_only(read_text<Request>(line));
}

bool read_json(JsonReader& in, EngineIdentity& out) {
  return RecordReader(in, "EngineIdentity")
      .required("name", out.name)
      .required("version", out.version)
      .read();
}

void write_json(platform::JsonWriter& w, const EngineIdentity& identity) {
  w.begin_object();
  w.member("name", identity.name);
  w.member("version", identity.version);
  w.end_object();
}

namespace {

// The plain string read comes first, so `out` already holds the text that the refusal quotes. A
// leading slash is the whole test: `/srv/docs` passes, while `docs` and an empty string are
// refused.
bool read_document_dir(JsonReader& in, std::string& out) {
  if (!read_json(in, out)) return false;
  if (out.starts_with('/')) return true;
  return in.fail(fmt::format(
      "the document directory {} is not an absolute path, so there is no one directory to "
      "measure this source's relative paths from",
      platform::quoted_form(out)));
}

}  // namespace

bool read_json(JsonReader& in, InitializeParams& out) {
  return RecordReader(in, "InitializeParams")
      .required("protocol_version", out.protocol_version)
      .required("engine", out.engine)
      .required("source_name", out.source_name)
      .required("config", out.config)
      .required("secrets", out.secrets)
      .optional("statuses", out.statuses)
      .optional("document_dir", out.document_dir, read_document_dir)
      .read();
}

void write_json(platform::JsonWriter& w, const InitializeParams& params) {
  w.begin_object();
  w.member("protocol_version", params.protocol_version);
  w.member("engine", params.engine);
  w.member("source_name", params.source_name);
  w.member("config", params.config);
  w.member("secrets", params.secrets);
  // The test is for presence, not content: a list that is set but empty is still written, which
  // keeps it apart from no list.
  if (params.statuses) w.member("statuses", *params.statuses);
  if (params.document_dir) w.member("document_dir", *params.document_dir);
  w.end_object();
}

}  // namespace veltrax::api
