// The countdown line: drawn and replaced in place on a terminal, never
// written without one, and always out of the way of the messages.
#include "kiv-request/screen.h"

#include <gtest/gtest.h>

#include "kiv-request/test_env.h"

namespace kiv::kivrequest {
namespace {

using namespace std::chrono_literals;

TEST(CountdownText, MinutesAndSecondsRoundedUp) {
  struct Case {
    Duration left;
    std::string text;
  };
  const std::vector<Case> cases = {
      {15min, "kiv: waiting, 15:00 left"},
      {15min - 1ms, "kiv: waiting, 15:00 left"},
      {14min + 59s, "kiv: waiting, 14:59 left"},
      {61s, "kiv: waiting, 1:01 left"},
      {1ns, "kiv: waiting, 0:01 left"},
      {0s, "kiv: waiting, 0:00 left"},
      {-5s, "kiv: waiting, 0:00 left"},
      {1h, "kiv: waiting, 1:00:00 left"},
      {8h + 2min + 3s, "kiv: waiting, 8:02:03 left"},
  };
  for (const Case& c : cases) EXPECT_EQ(CountdownText("waiting", c.left), c.text);
}

TEST(Screen, WithoutATerminalOnlyTheMessages) {
  testing::FakeEnv fake;
  fake.env.ErrIsTerminal = false;
  Screen s(fake.env);
  s.Err("kiv: one\n");
  s.Countdown("waiting", 10s);
  s.Out("/path\n");
  s.Countdown("waiting", 9s);
  s.Err("kiv: two\n");
  s.EndCountdown();
  EXPECT_EQ(fake.err, "kiv: one\nkiv: two\n");
  EXPECT_EQ(fake.out, "/path\n");
}

TEST(Screen, OnATerminalTheLineIsReplacedAndKeptBelowTheMessages) {
  testing::FakeEnv fake;
  fake.env.ErrIsTerminal = true;
  Screen s(fake.env);
  s.Err("kiv: one\n");
  s.Countdown("waiting", 10s);
  s.Countdown("waiting", 9s);
  s.Err("kiv: two\n");
  s.Out("/path\n");
  s.EndCountdown();
  s.Err("kiv: done\n");
  s.EndCountdown();  // nothing shown: nothing to erase
  EXPECT_EQ(fake.err,
            "kiv: one\n"
            "\r\x1b[Kkiv: waiting, 0:10 left"
            "\r\x1b[Kkiv: waiting, 0:09 left"
            "\r\x1b[K"
            "kiv: two\n"
            "\r\x1b[Kkiv: waiting, 0:09 left"
            "\r\x1b[K"                         // out of the way of standard output
            "\r\x1b[Kkiv: waiting, 0:09 left"  // and back
            "\r\x1b[K"
            "kiv: done\n");
  EXPECT_EQ(fake.out, "/path\n");
}

}  // namespace
}  // namespace kiv::kivrequest
