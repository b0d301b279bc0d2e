/*
 * Checks how engine and configuration errors are flattened into a Failure, which holds a class, a
 * kind, the message text and an optional source and wait, and how a FailureDocument writes that as
 * compact JSON. A table drives the engine errors, and the tests share no state.
 */
#include <gtest/gtest.h>

#include "platform/json_write.hpp"
#include "veltrax-core/failure.hpp"

namespace veltrax::core {
namespace {

namespace ee = engine_error;

// A wrapped source error sets the class: rate-limited and unavailable are transient, auth is
// refused. A failed rollback is classed by why the copy failed, not by why the undo failed. An
// unavailable copy with a refused undo stays transient, and ChangedWhileCopied with an unavailable
// undo stays refused.
TEST(FailureTest, KindSourceClassAndWaitByVariant) {
  const auto rate_limited = api::SourceError::rate_limited(30, "slow down");
  const auto unavailable = api::SourceError::unavailable("down");
  struct Case {
    EngineError error;
    FailureClass failure_class;
    std::string kind;
    // Empty when there is no valid source to report. UnknownSource carries the name "work" and
    // still leaves this empty.
    std::optional<std::string> source;
    // In seconds. A rate limit without a stated time leaves it empty but stays transient.
    std::optional<std::uint64_t> wait;
  };
  const std::vector<Case> cases{
      {ee::SourceFailed{"work", rate_limited}, FailureClass::transient, "rate-limited", "work", 30},
      {ee::SourceFailed{"work", api::SourceError::rate_limited(std::nullopt)},
       FailureClass::transient, "rate-limited", "work", std::nullopt},
      {ee::DestinationBroken{"dest", api::SourceError::auth("no")}, FailureClass::refused, "auth",
       "dest", std::nullopt},
      {ee::VisibilityUnreadable{"dest", "task a:1", unavailable}, FailureClass::transient,
       "visibility-unreadable", "dest", std::nullopt},
      {rollback_failed(ee::CopySourceFailed{"src", unavailable}, api::SourceError::refused("x"),
                       {GlobalId{"dest", "1"}}),
       FailureClass::transient, "unavailable", "src", std::nullopt},
      {rollback_failed(ee::ChangedWhileCopied{GlobalId{"a", "1"}}, unavailable,
                       {GlobalId{"dest", "1"}}),
       FailureClass::refused, "changed-while-copied", std::nullopt, std::nullopt},
      {ee::UnknownSource{"work", {"a"}}, FailureClass::refused, "unknown-source", std::nullopt,
       std::nullopt},
      {ee::PrivateSourceReference{"i", "p", "dest"}, FailureClass::refused, "private-reference",
       "dest", std::nullopt},
      {ee::PrivateItemReference{"i", "p:1", "dest"}, FailureClass::refused, "private-reference",
       "dest", std::nullopt},
      {ee::UpdateNotWritable{"w", "linear"}, FailureClass::refused, "not-writable", "w",
       std::nullopt},
      {ee::NoSuchDocument{"w:1"}, FailureClass::refused, "no-such-item", std::nullopt,
       std::nullopt},
      {ee::CommentsNotCarried{"w", "linear"}, FailureClass::refused, "no-comments", "w",
       std::nullopt},
      {ee::Template{template_error::LoaderDigest{"sha256:1", "sha256:2"}}, FailureClass::refused,
       "template-loader-digest", std::nullopt, std::nullopt},
      // A name that breaks the source-name rule is left out.
      {ee::SourceFailed{"Work", unavailable}, FailureClass::transient, "unavailable", std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    const Failure failure = failure_from_engine_error(c.error);
    EXPECT_EQ(failure.failure_class, c.failure_class) << c.error.tag();
    EXPECT_EQ(failure.kind, c.kind) << c.error.tag();
    EXPECT_EQ(failure.source, c.source) << c.error.tag();
    EXPECT_EQ(failure.retry_after_seconds, c.wait) << c.error.tag();
    EXPECT_EQ(failure.message, c.error.text()) << c.error.tag();
  }
}

TEST(FailureTest, DocumentWritesEveryMemberInOrder) {
  const FailureDocument document{failure_from_engine_error(ee::NoSuchTask{"w:1"})};
  // Absent values are written as null and not dropped, and the member order is part of the
  // expected string. The message goes through the same JSON writer, so its newline is escaped
  // alike on both sides.
  EXPECT_EQ(platform::to_compact(document),
            R"({"failure":{"class":"refused","kind":"no-such-item","source":null,"message":)" +
                platform::to_compact(EngineError(ee::NoSuchTask{"w:1"}).text()) +
                R"(,"retry_after_seconds":null}})");
}

TEST(FailureTest, FromConfigError) {
  const auto error = config::ConfigError::setting("sources.a", "bad", "fix it");
  const Failure failure = failure_from_config_error(error);
  // The setting path sources.a appears in the text only, and the source member stays empty.
  EXPECT_EQ(failure, (Failure{FailureClass::refused, "config-setting", std::nullopt, error.text(),
                              std::nullopt}));
  // The kind follows how the error was made: setting gives config-setting, read gives config-read.
  EXPECT_EQ(failure_from_config_error(config::ConfigError::read("/x", "gone")).kind, "config-read");
}

}  // namespace
}  // namespace veltrax::core
