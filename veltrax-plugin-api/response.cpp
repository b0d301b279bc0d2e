/*
 * Reads a plug-in's response line into a Response and writes one back as compact text. Both
 * read_response forms end in the refusal's message alone; the second also caps and counts the
 * values read.
 */
#include "veltrax-plugin-api/response.hpp"

#include "platform/json_write.hpp"
#include "veltrax-plugin-api/checked_read.hpp"

namespace veltrax::api {

bool read_json(JsonReader& in, Response& out) {
  return RecordReader(in, "Response")
      .required("id", out.id)
      .defaulted("result", out.result)
      .defaulted("error", out.error)
      .read();
}

std::expected<Response, std::string> read_response(std::string_view line) {
  return message_only(read_text<Response>(line));
}

std::expected<Response, std::string> read_response(std::string_view line, std::size_t max_values,
                                                   std::size_t& values) {
  TextReader in(line, max_values);
  Response out;
  // A failed record read skips `finish`, so the first failure is the one reported.
  const bool read = read_json(in, out) && in.finish();
  // Set before the failure check, so a refused line reports its count too: a limit of 100 with 93
  // left gives 7.
  values = max_values - in.values_left();
  if (!read) return std::unexpected(std::move(in.take_error().message));
  return out;
}

std::string write_response_envelope(const Response& response) {
  platform::JsonWriter w(platform::JsonWriter::Mode::compact);
  w.begin_object();
  w.member("id", response.id);
  // A null result reads back as none, so it is left out like one.
  if (response.result && !response.result->is_null()) w.member("result", *response.result);
  if (response.error) w.member("error", *response.error);
  w.end_object();
  return w.take_text();
}

}  // namespace veltrax::api
