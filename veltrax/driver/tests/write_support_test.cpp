// What the write verbs read before anything is built (a comment body, a
// content file, a metadata value, the term scope), and the failure document
// of a write that failed after it was sent.
#include "veltrax/driver/write_support.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "veltrax-core/cache/source_cache.hpp"
#include "veltrax-core/engine/engine.hpp"

namespace veltrax::driver::write_support_test {

namespace fs = std::filesystem;

// unique_ptr calls its deleter only for a non-null pointer, so fclose is not handed null here.
struct ClosesFile {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using OwnedFile = std::unique_ptr<std::FILE, ClosesFile>;

// A stream holding `bytes`, read from its start.
OwnedFile stream_of(const std::string& bytes) {
  // tmpfile opens the stream for both writing and reading, and the file disappears once it is
  // closed.
  OwnedFile file(std::tmpfile());
  std::fwrite(bytes.data(), 1, bytes.size(), file.get());
  // A stream opened for update needs a repositioning call between a write and a following read.
  // This one also puts the reader at the first byte.
  std::rewind(file.get());
  return file;
}

// Reads the whole stream whatever its position, by rewinding first, and leaves it at its end. The
// rewind also makes it valid to read straight after a write.
std::string contents(std::FILE* file) {
  std::rewind(file);
  std::string out;
  char buffer[4096];
  // fread gives 0 at the end of the stream, which ends the loop; a short last block is appended
  // with its real length.
  while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, file))
    out.append(buffer, got);
  return out;
}

// Gives each test a directory of its own, so fixed names such as empty.md cannot collide between
// tests, and removes it with its contents afterwards.
class WriteInputs : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string that
    // outlives the call.
    std::string pattern = (fs::temp_directory_path() / "veltrax-write-inputs-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path file(const std::string& name, const std::string& bytes) const {
    // Binary mode keeps bytes such as "\r\n" as given, and the temporary stream is closed before
    // the path is returned to a reader.
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
    return dir_ / name;
  }
  fs::path dir_;
};

// The body, or the refusal's kind and message.
std::string body_outcome(const std::expected<std::string, Failure>& read) {
  if (read) return "body: " + *read;
  return read.error().kind + ": " + read.error().message;
}

TEST_F(WriteInputs, CommentBodyComesWholeFromTheFileOrStandardInput) {
  const auto empty = file("empty.md", "");
  const auto newline = file("newline.md", "\n");
  // Byte 0xE9 opens a three-byte UTF-8 sequence, but the text ends there. It follows "caf", hence
  // the byte offset 3 in the expected message.
  const auto latin1 = file("latin1.md", "caf\xe9");
  const auto missing = dir_ / "missing.md";
  // A case without a path reads the body from `input`; with a path, `input` must have no effect on
  // the outcome.
  struct Case {
    std::optional<fs::path> path;
    std::string input;
    std::string outcome;
  };
  // Only a body of zero bytes counts as empty: a lone newline or " \r\n" is accepted and comes
  // back unchanged. The single byte 0xC3 is the start of a two-byte sequence that is cut off, so
  // it is refused at offset 0.
  const Case cases[] = {
      {std::nullopt, "",
       "comment-body: the comment body on standard input is empty, and a comment has to say "
       "something\nnext: write the comment's text to standard input and run the command again."},
      {empty, "ignored",
       "comment-body: the comment body on --body-file " + empty.string() +
           " is empty, and a comment has to say something\nnext: write the comment's text to "
           "--body-file " +
           empty.string() + " and run the command again."},
      {newline, "", "body: \n"},
      {std::nullopt, " \r\n", "body:  \r\n"},
      {latin1, "",
       "comment-body: the comment body on --body-file " + latin1.string() +
           " is not UTF-8 text: invalid UTF-8 sequence of 1 byte at byte offset 3\nnext: save "
           "the body as UTF-8 and pass it again."},
      {std::nullopt, "\xc3",
       "comment-body: the comment body on standard input is not UTF-8 text: invalid UTF-8 "
       "sequence of 1 byte at byte offset 0\nnext: save the body as UTF-8 and pass it again."},
      // Standard input is no fallback for a file that cannot be read.
      {missing, "from standard input",
       "comment-body: --body-file " + missing.string() +
           ": could not read it: No such file or directory\nnext: name a readable file, or "
           "leave --body-file out and pass the body on standard input."},
      {dir_, "",
       "comment-body: --body-file " + dir_.string() +
           ": could not read it: Is a directory\nnext: name a readable file, or leave "
           "--body-file out and pass the body on standard input."},
  };
  for (const auto& c : cases) {
    const auto input = stream_of(c.input);
    const auto read = read_comment_body(c.path, input.get());
    EXPECT_EQ(body_outcome(read), c.outcome);
    if (!read) {
      // The body is refused before any source is involved, so the failure must not name one.
      EXPECT_EQ(read.error().source, std::nullopt);
    }
  }
}

TEST_F(WriteInputs, ContentFileIsTakenUnchangedEmptyIncluded) {
  // Unlike a comment body, content may be empty.
  EXPECT_EQ(read_content_file(file("empty.md", "")).value(), "");
  EXPECT_EQ(read_content_file(file("text.md", "  # Title\r\n")).value(), "  # Title\r\n");

  // The bad byte follows two good ones, so the message must give offset 2.
  const auto latin1 = file("latin1.md", "ab\xe9");
  auto refused = read_content_file(latin1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, "content-file");
  EXPECT_EQ(refused.error().message,
            "the content in --file " + latin1.string() +
                " is not UTF-8 text: invalid UTF-8 sequence of 1 byte at byte offset 2\nnext: "
                "save the content as UTF-8 and pass it again.");
  refused = read_content_file(dir_ / "missing.md");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "--file " + (dir_ / "missing.md").string() +
                                         ": could not read it: No such file or directory\nnext: "
                                         "name a readable file holding the task's new content.");
}

TEST(MetadataValueArg, TakesExactlyOneJsonValueAndNeverYaml) {
  EXPECT_EQ(parse_metadata_value_arg("\"text\"").value(), nlohmann::json("text"));
  // Whitespace around the value is allowed; a second value after it is not.
  EXPECT_EQ(parse_metadata_value_arg(" [1, {\"a\": null}] ").value(),
            nlohmann::json::parse("[1, {\"a\": null}]"));
  constexpr const char* kNext =
      "\nnext: pass exactly one JSON value — quote a string as '\"text\"', and write true, false, "
      "null, a number, an array or an object as JSON spells them.";
  // Each text shows where reading stops. In 2026-01-01 the number 2026 is complete, so the "-" in
  // column 5 is trailing. In "1 2" the second number starts in column 3. The word yes, a boolean
  // in some YAML versions, fails at column 1.
  const std::pair<const char*, std::string> refused[] = {
      {"yes", "the value \"yes\" is not JSON: expected value at line 1 column 1"},
      {"2026-01-01",
       "the value \"2026-01-01\" is not JSON: trailing characters at line 1 column 5"},
      {"1 2", "the value \"1 2\" is not JSON: trailing characters at line 1 column 3"},
      {"", "the value \"\" is not JSON: EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& [text, message] : refused) {
    const auto value = parse_metadata_value_arg(text);
    ASSERT_FALSE(value) << text;
    EXPECT_EQ(value.error().kind, "invalid-metadata-value");
    EXPECT_EQ(value.error().message, message + std::string(kNext));
  }
}

// Three answers must stay distinct: no value when nothing was given, an empty list when the flag
// is set without names, and the names as given. The last case puts b before a, so sorting them
// would fail it.
TEST(TermScopeArg, AbsentEmptyOrTheNamedRepositoriesInOrder) {
  EXPECT_EQ(term_scope_arg({}), std::nullopt);
  EXPECT_EQ(term_scope_arg({{}, true}), std::vector<std::string>{});
  EXPECT_EQ(term_scope_arg({{"github.com/b/x", "github.com/a/y"}, false}),
            (std::vector<std::string>{"github.com/b/x", "github.com/a/y"}));
}

TEST(FailedWrite, TheFailureDocumentCarriesWhatTheWriteHadDoneOnce) {
  // The engine and the test share this cache, so a write recorded through the test's pointer after
  // the engine is built is visible to the engine.
  auto cache = std::make_shared<core::cache::SourceCache>(
      core::cache::CacheLocation{"/nonexistent", "0"}, api::ChangeTokenCaveat{});
  const core::Engine engine({}, {}, {}, {}, {{"work", cache}});
  // The write is recorded under the bare id T-1 while the error below names work:T-1, so finding
  // it depends on the engine knowing this cache as "work".
  cache->record_expected_write(
      "T-1", core::ExpectedWrite{core::WriteResult{"v2", {}}, core::WriteFallback{"not held"},
                                 core::Spent{2, {}}});
  const core::EngineError error = core::engine_error::NoSuchTask{"work:T-1"};
  const Failure failure = command_failure(engine, error);
  EXPECT_EQ(failure.kind, "no-such-item");

  const OwnedFile out(std::tmpfile());
  const OwnedFile err(std::tmpfile());
  const cli::render::Console console{out.get(), err.get(), false, false};
  // The return value is the exit code, and the JSON document is expected on the output stream, not
  // on the error stream.
  EXPECT_EQ(report_failure(failure, OutputFormat::Json, console), 1);
  const auto document = nlohmann::json::parse(contents(out.get()));
  EXPECT_EQ(document.at("failure").at("kind"), "no-such-item");
  EXPECT_EQ(document.at("result").at("version"), "v2");
  EXPECT_EQ(document.at("fallback").at("reason"), "not held");
  EXPECT_EQ(document.at("spent").at("requests"), 2);

  // Reported once: the slot is empty afterwards, and a read verb's failure
  // never had one.
  const OwnedFile again(std::tmpfile());
  // The same Failure is reported a second time, into a fresh stream so that the first document
  // cannot be mixed with it.
  report_failure(failure, OutputFormat::Json, {again.get(), err.get(), false, false});
  // One top-level member is left, where the first document had at least failure, result, fallback
  // and spent.
  EXPECT_EQ(nlohmann::json::parse(contents(again.get())).size(), 1u);
}

}  // namespace veltrax::driver::write_support_test
