/*
 * Checks the one-line JSON messages: requests and responses are read straight from text, and
 * responses are also written back to it. A successful read is compared with a whole expected
 * value, a refused one with the full message including the line and column where reading stopped.
 * Both messages come in an object form with free member order and an array form with fixed order.
 */
#include "veltrax-plugin-api/response.hpp"

#include "veltrax-plugin-api/request.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace veltrax::api {
namespace {

using nlohmann::json;

TEST(Response, ReadsWhatTheLineHolds) {
  struct Case {
    std::string_view line;
    Response expected;
  };
  // Members other than the id may be missing, and a null result or error reads the same as a
  // missing one. A result and an error may stand side by side, since the reader does not make them
  // exclude each other. Unknown members are skipped, and a line ending after the value is
  // accepted.
  const Case cases[] = {
      {R"({"id":"7","result":{"items":[]}})", {"7", json{{"items", json::array()}}, {}}},
      {R"({"result":{"items":[]},"id":"7"})", {"7", json{{"items", json::array()}}, {}}},
      {R"({"id":"7","result":1,"extra":[true]})", {"7", json(1), {}}},
      {R"({"id":"7"})", {"7", {}, {}}},
      {R"({"id":"7","result":null,"error":null})", {"7", {}, {}}},
      {R"({"id":"7","result":1,"error":{"kind":"auth","message":"m"}})",
       {"7", json(1), SourceError::auth("m")}},
      {R"({"id":"7","error":{"kind":"rate-limited","retry_after_seconds":30}})",
       {"7", {}, SourceError::rate_limited(30)}},
      {R"(["7",{"ok":true}])", {"7", json{{"ok", true}}, {}}},
      {R"(["7"])", {"7", {}, {}}},
      {R"(["7",null,{"kind":"refused","message":"no"}])", {"7", {}, SourceError::refused("no")}},
      {"{\"id\":\"7\",\"result\":[]}\r\n", {"7", json::array(), {}}},
  };
  for (const auto& [line, expected] : cases) {
    auto read = read_response(line);
    // The refusal text is streamed only when the assertion fails, so error() is not called on a
    // good read.
    ASSERT_TRUE(read) << line << ": " << read.error();
    EXPECT_EQ(*read, expected) << line;
  }
}

TEST(Response, RefusesWithThePositionWhereReadingStopped) {
  // Columns count from 1, so the bad id 7 in the first case stands at column 7; empty input gives
  // column 0. A repeated member is reported at the colon after its second name. A fourth array
  // element counts as trailing characters, as does a second object on the same line, whose opening
  // brace is at column 12.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"id":7,"result":1})", "invalid type: integer `7`, expected a string at line 1 column 7"},
      {R"({"result":1})", "missing field `id` at line 1 column 12"},
      {R"({"id":"7","id":"8"})", "duplicate field `id` at line 1 column 15"},
      {R"({"id":"7","result":1,"result":2})", "duplicate field `result` at line 1 column 30"},
      {"[]", "invalid length 0, expected struct Response with 3 elements at line 1 column 1"},
      {R"(["7",1,null,2])", "trailing characters at line 1 column 13"},
      {R"("7")", "invalid type: string \"7\", expected struct Response at line 1 column 3"},
      {R"({"id":"7"} {"id":"8"})", "trailing characters at line 1 column 12"},
      {R"({"id":"7","error":"auth"})",
       "invalid type: string \"auth\", expected internally tagged enum SourceError at line 1 "
       "column 24"},
      {R"({"id":"7","error":{"kind":"auth"}})", "missing field `message` at line 1 column 33"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& [line, refusal] : cases) {
    auto read = read_response(line);
    ASSERT_FALSE(read) << line;
    EXPECT_EQ(read.error(), refusal) << line;
  }
}

// The id comes first, then the result, then the error. Keys inside a result come out sorted.
TEST(Response, WritesIdThenTheOneMemberItCarries) {
  EXPECT_EQ(write_response_envelope({"7", json{{"b", 1}, {"a", nullptr}}, {}}),
            R"({"id":"7","result":{"a":null,"b":1}})");
  // An unknown waiting time is written as null, so the member stays in the text.
  EXPECT_EQ(write_response_envelope({"7", {}, SourceError::rate_limited(std::nullopt)}),
            R"({"id":"7","error":{"kind":"rate-limited","retry_after_seconds":null}})");
  // A null result beside an error is left out of the text.
  EXPECT_EQ(write_response_envelope({"7", json(nullptr), SourceError::refused("no")}),
            R"({"id":"7","error":{"kind":"refused","message":"no"}})");
  // A result that is not null is kept next to an error: the round trip would lose it if only one
  // of the two were written.
  const Response both{"7", json::array(), SourceError::unavailable("down")};
  EXPECT_EQ(read_response(write_response_envelope(both)), both);
}

TEST(Request, ReadsBothFormsAndRefusesWithPositions) {
  // One value serves as the expected result for the object form, the array form and the writer's
  // own output.
  const Request asked{"3", "get_task", json{{"id", "T-1"}}};
  EXPECT_EQ(read_request(R"({"params":{"id":"T-1"},"method":"get_task","id":"3"})"
                         "\n"),
            asked);
  EXPECT_EQ(read_request(R"(["3","get_task",{"id":"T-1"}])"), asked);
  EXPECT_EQ(read_request(platform::to_compact(asked)), asked);
  // Null params are kept as a JSON null, unlike a null result in a response, which reads as
  // absent.
  EXPECT_EQ(read_request(R"({"id":"1","method":"end_command","params":null})"),
            (Request{"1", "end_command", json(nullptr)}));

  // All three members are required in both forms, so params may be null but not missing. The short
  // array is reported at column 15, the end of its last element.
  const std::pair<std::string_view, std::string_view> refusals[] = {
      {R"({"id":"3","method":"get_task"})", "missing field `params` at line 1 column 30"},
      {R"({"id":"3","method":"a","method":"b","params":1})",
       "duplicate field `method` at line 1 column 32"},
      {R"(["3","get_task"])",
       "invalid length 2, expected struct Request with 3 elements at line 1 "
       "column 15"},
      {R"({"id":3,"method":"m","params":1})",
       "invalid type: integer `3`, expected a string at line 1 column 7"},
  };
  for (const auto& [line, refusal] : refusals) {
    auto read = read_request(line);
    ASSERT_FALSE(read) << line;
    EXPECT_EQ(read.error(), refusal) << line;
  }
}

}  // namespace
}  // namespace veltrax::api
