#include "veltrax-plugin-api/response.hpp"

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

}  // namespace veltrax::api
