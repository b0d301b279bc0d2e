/*
 * Checks how a clock is picked from an environment value and how the simulated clock talks to its
 * server, one text line per message. A blank or absent value gives the real clock, while a
 * loopback address with a client number leads to an attach handshake, followed by requests whose
 * numbers the replies repeat. The tests mostly play the server by hand: a call that blocks for a
 * reply runs in `std::async` while the test thread reads the request and answers it. Scenarios
 * that must end the process are plain functions, run by the death test at the end.
 */
#include "veltrax-core/clock.hpp"

#include <gtest/gtest.h>

#include "tests/support/fake_clock_server.hpp"

#include <future>
#include <thread>

namespace veltrax::core {
namespace {

using api::Duration;

// The variable is present even when `value` is empty, which differs from a default snapshot where
// it is absent.
config::EnvironmentSnapshot env_with(std::string value) {
  config::EnvironmentSnapshot env;
  env.values.emplace(std::string(kSimulatedClockVariable), std::move(value));
  return env;
}

using test::FakeClockServer;

// Attaches a clock to `server` as client 3, answering with `answer`.
std::expected<std::shared_ptr<api::Clock>, std::string> attach_to(FakeClockServer& server,
                                                                  std::string_view answer,
                                                                  std::string client = "3") {
  // Attaching blocks until the server replies, so it needs its own thread while this one accepts
  // and answers. The lambda borrows the parameters by reference, which holds because
  // `pending.get()` finishes before they go away. The space and tab around the value check that it
  // is trimmed.
  auto pending = std::async(std::launch::async, [&] {
    return clock_from_environment(env_with(" " + server.address() + "/" + client + "\t"));
  });
  server.accept();
  EXPECT_EQ(server.read_line(), "attach 3");
  EXPECT_TRUE(server.send(answer));
  return pending.get();
}

TEST(ClockFromEnvironmentTest, BlankMeansTheSystemClock) {
  // The last value is a Unicode em space, so trimming ASCII blanks alone would not be enough.
  for (const std::string value : {"", "  ", "\u2003"}) {
    const auto clock = clock_from_environment(env_with(value));
    ASSERT_TRUE(clock) << value;
    // The first reading is stored before the second is taken; equality is allowed because both may
    // fall on the same tick.
    const auto first = (*clock)->elapsed();
    EXPECT_LE(first, (*clock)->elapsed());
  }
  EXPECT_TRUE(clock_from_environment(config::EnvironmentSnapshot{}));
}

TEST(ClockFromEnvironmentTest, RefusesMalformedAndRemoteAddresses) {
  const std::string form =
      " is not `<address>/<client>` — a loopback address and a client number, as a test's "
      "simulated clock hands it out; unset it to run on the real clock";
  struct Case {
    std::string value;
    std::string message;
  };
  // The messages quote the trimmed value, as the second case shows. Host names are not accepted,
  // 70000 is above the largest port 65535, and 18446744073709551616 is 2^64, one more than a
  // 64-bit client number holds. The last two are well formed and fail only the loopback check.
  const std::vector<Case> cases = {
      {"localhost:7000/3", "QZV_SIMULATED_CLOCK is \"localhost:7000/3\", which" + form},
      {" 127.0.0.1/3 ", "QZV_SIMULATED_CLOCK is \"127.0.0.1/3\", which" + form},
      {"127.0.0.1:7000", "QZV_SIMULATED_CLOCK is \"127.0.0.1:7000\", which" + form},
      {"127.0.0.1:7000/", "QZV_SIMULATED_CLOCK is \"127.0.0.1:7000/\", which" + form},
      {"127.0.0.1:7000/-1", "QZV_SIMULATED_CLOCK is \"127.0.0.1:7000/-1\", which" + form},
      {"127.0.0.1:7000/x", "QZV_SIMULATED_CLOCK is \"127.0.0.1:7000/x\", which" + form},
      {"127.0.0.1:70000/1", "QZV_SIMULATED_CLOCK is \"127.0.0.1:70000/1\", which" + form},
      {"127.0.0.1:7000/18446744073709551616",
       "QZV_SIMULATED_CLOCK is \"127.0.0.1:7000/18446744073709551616\", which" + form},
      {"10.0.0.1:7000/3",
       "QZV_SIMULATED_CLOCK names 10.0.0.1:7000, which is not a loopback address; a simulated "
       "clock is a test's own, on this machine — unset it to run on the real clock"},
      {"[::2]:7000/3",
       "QZV_SIMULATED_CLOCK names [::2]:7000, which is not a loopback address; a simulated "
       "clock is a test's own, on this machine — unset it to run on the real clock"},
  };
  for (const auto& c : cases) {
    const auto clock = clock_from_environment(env_with(c.value));
    ASSERT_FALSE(clock) << c.value;
    EXPECT_EQ(clock.error(), c.message);
  }
}

TEST(ClockFromEnvironmentTest, ReadsAddressesAndClients) {
  const auto v4 = parse_simulated_clock_address("127.5.5.5:7000/+3");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->address, "127.5.5.5:7000");
  EXPECT_TRUE(v4->is_loopback);
  EXPECT_EQ(v4->client, 3u);
  // This is 2^64 - 1, the largest client number; the refused case above is one higher.
  const auto v6 = parse_simulated_clock_address("[::1]:7000/18446744073709551615");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->address, "[::1]:7000");
  EXPECT_TRUE(v6->is_loopback);
  EXPECT_EQ(v6->client, 18446744073709551615u);
}

TEST(ClockFromEnvironmentTest, ReportsAnUnreachableServer) {
  std::string address;
  {
    // The server lives only for this block, which leaves an address where nothing listens, so
    // connecting is refused.
    FakeClockServer closed;
    address = closed.address();
  }
  const auto clock = clock_from_environment(env_with(address + "/1"));
  ASSERT_FALSE(clock);
  EXPECT_EQ(clock.error(), "QZV_SIMULATED_CLOCK names a simulated clock at " + address +
                               " that could not be reached: Connection refused; unset it to run "
                               "on the real clock");
}

TEST(ClockFromEnvironmentTest, AttachAnswers) {
  struct Case {
    std::string answer;
    bool accepted;
  };
  // Whitespace after the word is tolerated, but not before it. The empty answer stands for a
  // server that hangs up without replying.
  const std::vector<Case> cases = {
      {"attached\n", true},   {"attached  \n", true}, {"attached\r\n", true},
      {" attached\n", false}, {"welcome\n", false},   {"", false},
  };
  for (const auto& c : cases) {
    FakeClockServer server;
    std::expected<std::shared_ptr<api::Clock>, std::string> clock;
    // `attach_to` would send a reply, so this branch does the handshake itself, taking the request
    // and then closing.
    if (c.answer.empty()) {
      auto pending = std::async(std::launch::async, [&] {
        return clock_from_environment(env_with(server.address() + "/3"));
      });
      server.accept();
      server.read_line();
      server.close();
      clock = pending.get();
    } else {
      clock = attach_to(server, c.answer);
    }
    EXPECT_EQ(clock.has_value(), c.accepted) << c.answer;
    if (!c.accepted) {
      std::string shown = c.answer;
      // The error shows a newline as a backslash and an `n`. Each replacement grows the text by
      // one, so the search resumes two past the match: in "welcome\n" the match is at 7 and the
      // next search starts at 9, the new end.
      for (std::size_t i = shown.find('\n'); i != std::string::npos; i = shown.find('\n', i + 2)) {
        shown.replace(i, 1, "\\n");
      }
      EXPECT_EQ(clock.error(), "the simulated clock at " + server.address() + " answered \"" +
                                   shown +
                                   "\" to an attach rather than `attached`; unset "
                                   "QZV_SIMULATED_CLOCK to run on the real clock");
    }
  }
}

TEST(SimulatedClockTest, AsksTheServerForTimeAndSleeps) {
  FakeClockServer server;
  auto attached = attach_to(server, "attached\n");
  ASSERT_TRUE(attached);
  auto clock = *attached;

  auto now = std::async(std::launch::async, [&] { return clock->elapsed(); });
  EXPECT_EQ(server.read_line(), "now 0");
  // Fields may be split by runs of spaces or tabs, a number may have a plus sign, and the line may
  // end in CRLF.
  EXPECT_TRUE(server.send("now  +0\t5000000000\r\n"));
  EXPECT_EQ(now.get(), (Duration{5, 0}));

  // One counter for both kinds of request; the full duration in nanoseconds.
  auto sleep = clock->sleep(Duration{1, 500'000'000});
  // `now` took number 0, so this sleep is 1. Starting a sleep does not block, so no second thread
  // is needed.
  EXPECT_EQ(server.read_line(), "sleep 1 1500000000");
  EXPECT_FALSE(sleep->is_done());
  EXPECT_TRUE(server.send("wake 99\n"));  // not pending: ignored
  EXPECT_TRUE(server.send("wake 1\n"));
  sleep->wait();
  EXPECT_TRUE(sleep->is_done());

  auto zero = clock->sleep(Duration{});
  EXPECT_EQ(server.read_line(), "sleep 2 0");
  // The nanosecond total is far wider than 64 bits, so it must be computed without wrapping.
  auto huge = clock->sleep(Duration{UINT64_MAX, 999'999'999});
  EXPECT_EQ(server.read_line(), "sleep 3 18446744073709551615999999999");
  // Dropping a sleep that was never woken tells the server to forget it.
  huge.reset();
  EXPECT_EQ(server.read_line(), "cancel 3");
  EXPECT_TRUE(server.send("wake 2\n"));
  zero->wait();
  zero.reset();  // taken: no cancel

  // A wake that arrived but was never taken is still cancelled.
  auto untaken = clock->sleep(Duration{0, 1});
  EXPECT_EQ(server.read_line(), "sleep 4 1");
  EXPECT_TRUE(server.send("wake 4\n"));
  // The reply to this request follows `wake 4` on the same connection, so once `elapsed` returns
  // the wake has certainly arrived before the reset below.
  auto same = std::async(std::launch::async, [&] { return clock->elapsed(); });
  EXPECT_EQ(server.read_line(), "now 5");
  EXPECT_TRUE(server.send("now 5 5000000000\n"));  // equal to the last answer: fine
  EXPECT_EQ(same.get(), (Duration{5, 0}));
  untaken.reset();
  EXPECT_EQ(server.read_line(), "cancel 4");
}

TEST(SimulatedClockTest, AnAnsweringServerWakesEverySleepAtOnceAndRecordsIt) {
  FakeClockServer server;
  // From here the server replies by itself, so the blocking calls can run on the test thread.
  server.start_answering();
  auto clock = clock_from_environment(env_with(server.variable(3)));
  ASSERT_TRUE(clock) << clock.error();
  EXPECT_EQ((*clock)->elapsed(), (Duration{0, 0}));
  (*clock)->sleep_for(Duration{30, 0});
  (*clock)->sleep_for(Duration{0, 1'000'000});
  // Simulated time moves only by the sleeps: 30 s plus 1 ms.
  EXPECT_EQ((*clock)->elapsed(), (Duration{30, 1'000'000}));
  EXPECT_EQ(server.sleeps(), (std::vector<Duration>{{30, 0}, {0, 1'000'000}}));
}

// Scenarios that end with the process stopping, run in a child by the death tests.
void time_goes_backwards() {
  FakeClockServer server;
  auto clock = *attach_to(server, "attached\n");
  auto first = std::async(std::launch::async, [&] { return clock->elapsed(); });
  server.read_line();
  EXPECT_TRUE(server.send("now 0 5000000000\n"));
  first.get();
  auto second = std::async(std::launch::async, [&] { return clock->elapsed(); });
  server.read_line();
  // The number matches the pending request, so the only thing wrong is the time, 4 s after an
  // earlier 5 s.
  EXPECT_TRUE(server.send("now 1 4000000000\n"));
  second.get();
}

void server_goes_away_during_sleep() {
  FakeClockServer server;
  auto clock = *attach_to(server, "attached\n");
  auto sleep = clock->sleep(Duration{1, 0});
  server.read_line();
  // No wake can come any more, so `wait` must end the process rather than block forever.
  server.close();
  sleep->wait();
}

void answer_for_a_request_never_made() {
  FakeClockServer server;
  auto clock = *attach_to(server, "attached\n");
  // Nothing has been asked yet, so 7 matches no request. Unlike a `wake` for an unknown sleep,
  // which is ignored, this is fatal.
  EXPECT_TRUE(server.send("now 7 1\n"));
  // Gives the client time to read the stray answer before the next request.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  clock->sleep(Duration{1, 0});
}

TEST(SimulatedClockDeathTest, StopsTheProcessWhenTimeIsUnknown) {
  // The scenarios start threads, so the child re-executes the test binary instead of carrying on
  // from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // This is a regular expression matched against the child's stderr, hence the escaped dots and
  // the open port number.
  const std::string message =
      "veltrax: the simulated clock at 127\\.0\\.0\\.1:[0-9]+ closed its connection or answered "
      "with something that is not a time, so this process's time is unknown; check the test "
      "that started it";
  EXPECT_EXIT(time_goes_backwards(), testing::ExitedWithCode(1), message);
  EXPECT_EXIT(server_goes_away_during_sleep(), testing::ExitedWithCode(1), message);
  EXPECT_EXIT(answer_for_a_request_never_made(), testing::ExitedWithCode(1), message);
}

}  // namespace
}  // namespace veltrax::core
