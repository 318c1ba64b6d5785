// Filing requests and reading answers: complete files or none, links not
// followed, and what is shown of an answer filtered for the terminal.
#include "kiv-request/answers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"

namespace kiv::kivrequest {
namespace {

using kiv::testing::ListDir;
using kiv::testing::ReadFile;
using kiv::testing::TempDir;

TEST(DisplayLine, FiltersWhatATerminalWouldObey) {
  struct Case {
    std::string raw, shown;
  };
  const std::string long250(250, 'x');
  const std::string euro = "\xe2\x82\xac";  // 3 bytes
  std::string euros;
  for (int i = 0; i < 70; ++i) euros += euro;  // 210 bytes
  const std::vector<Case> cases = {
      {"not allowed by policy\n", "not allowed by policy"},
      {"first\nsecond\n", "first"},
      {"", ""},
      {"\n", ""},
      // Escape sequences, bells, carriage returns and tabs are controls.
      {"\x1b[31mred\x1b[0m\a\r\tx", "?[31mred?[0m???x"},
      // C1 controls and DEL.
      {"a\x7f" "b\xc2\x9b" "c", "a?b?c"},
      // Each invalid byte is one "?"; a real U+FFFD stays.
      {"a\xff\xfe" "b\xe2\x82" "c", "a??b??c"},
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},
      // Format characters: bidirectional override, zero-width space, BOM.
      {"evil\xe2\x80\xaetxt\xe2\x80\x8b\xef\xbb\xbf", "evil?txt??"},
      // At most 200 bytes, never a character cut in half.
      {long250, std::string(200, 'x')},
      {euros, [&] {
         std::string s;
         for (int i = 0; i < 66; ++i) s += euro;  // 198 bytes: the 67th would pass 200
         return s;
       }()},
      // Only the first 800 bytes are looked at.
      {std::string(900, 'y') + "\n", std::string(200, 'y')},
  };
  for (const Case& c : cases) EXPECT_EQ(DisplayLine(c.raw), c.shown) << c.raw;
}

TEST(FirstLine, ReadsRegularFilesOnlyAndFollowsNoLink) {
  TempDir dir;
  const std::string plain = dir.Write("plain", "refused: no\nmore");
  ASSERT_EQ(::symlink(plain.c_str(), dir.Path("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.Path("fifo").c_str(), 0644), 0);
  ASSERT_EQ(::mkdir(dir.Path("sub").c_str(), 0755), 0);

  EXPECT_EQ(FirstLine(plain), "refused: no");
  for (const char* name : {"link", "fifo", "sub", "missing"}) {
    EXPECT_EQ(FirstLine(dir.Path(name)), std::nullopt) << name;
    EXPECT_EQ(ShownFirstLine(dir.Path(name)), "(unreadable)") << name;
  }
  EXPECT_TRUE(IsRegular(plain));
  EXPECT_FALSE(IsRegular(dir.Path("link")));
  EXPECT_FALSE(IsRegular(dir.Path("fifo")));
  EXPECT_FALSE(IsRegular(dir.Path("missing")));
}

TEST(FileRequest, CompleteUnderItsNameWithNothingLeftBehind) {
  TempDir dir;
  const std::string id = "aaaaaaaaaaaaaaaaaaaaaaaaaa";
  ::umask(077);
  ASSERT_FALSE(FileRequest(dir.path(), id, "{\"v\":1}"));
  ::umask(022);
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{id + ".req"});
  EXPECT_EQ(ReadFile(dir.Path(id + ".req")), "{\"v\":1}");
  struct stat st;
  ASSERT_EQ(::stat(dir.Path(id + ".req").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);  // whatever the umask
}

TEST(FileRequest, FailuresLeaveNoTemporaryFile) {
  TempDir dir;
  const std::string id = "bbbbbbbbbbbbbbbbbbbbbbbbbb";
  // No spool at all.
  Error err = FileRequest(dir.Path("missing"), id, "x");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "open " + dir.Path("missing/" + id + ".tmp") +
                               ": no such file or directory");
  // The final name is taken by a directory: the rename fails, the
  // temporary file goes.
  ASSERT_EQ(::mkdir(dir.Path(id + ".req").c_str(), 0755), 0);
  err = FileRequest(dir.path(), id, "x");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("rename " + dir.Path(id + ".tmp"), 0), 0u) << err;
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{id + ".req"});
}

TEST(FileRequest, ASpoolTheWriterCannotListStillTakesTheRequest) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: writes as another account";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const std::string spool = dir.Path("spool");
  // As kiv prepare makes a spool: writable and searchable by the agents,
  // but not readable.
  ASSERT_EQ(::mkdir(spool.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(spool.c_str(), 01733), 0);
  const std::string id = "cccccccccccccccccccccccccc";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(98);
    ::_exit(FileRequest(spool, id, "body") ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ListDir(spool), std::vector<std::string>{id + ".req"});
}

class AnswerWatchTest : public ::testing::Test {
 protected:
  TempDir dir;
  const std::string id = "dddddddddddddddddddddddddd";
  AnswerWatch watch{dir.path(), id};
};

TEST_F(AnswerWatchTest, NothingThenTheAnswer) {
  EXPECT_EQ(watch.Check().kind, AnswerWatch::Seen::kNothing);
  dir.Write(id, "rendered");
  AnswerWatch::Seen s = watch.Check();
  EXPECT_EQ(s.kind, AnswerWatch::Seen::kAnswer);
  EXPECT_EQ(s.path, dir.Path(id));
}

TEST_F(AnswerWatchTest, ARefusalWinsOverAnAnswer) {
  dir.Write(id, "rendered");
  dir.Write(id + ".err", "expired without approval\n");
  AnswerWatch::Seen s = watch.Check();
  EXPECT_EQ(s.kind, AnswerWatch::Seen::kRefusal);
  EXPECT_EQ(s.line, "expired without approval");
}

TEST_F(AnswerWatchTest, AnEmptyRefusalIsWaitedOnForTwentyChecks) {
  dir.Write(id + ".err", "");
  for (int i = 0; i < 20; ++i) EXPECT_EQ(watch.Check().kind, AnswerWatch::Seen::kNothing) << i;
  AnswerWatch::Seen s = watch.Check();
  EXPECT_EQ(s.kind, AnswerWatch::Seen::kRefusal);
  EXPECT_EQ(s.line, "");
}

// Checks made at once after a change (not ticked) do not count toward the
// twenty: however many changes come, the wait is still twenty seconds.
TEST_F(AnswerWatchTest, ChecksAfterAChangeDoNotShortenTheWait) {
  dir.Write(id + ".err", "");
  for (int i = 0; i < 50; ++i) EXPECT_EQ(watch.Check(false).kind, AnswerWatch::Seen::kNothing) << i;
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(watch.Check().kind, AnswerWatch::Seen::kNothing) << i;
    EXPECT_EQ(watch.Check(false).kind, AnswerWatch::Seen::kNothing) << i;
  }
  EXPECT_EQ(watch.Check().kind, AnswerWatch::Seen::kRefusal) << "at the twentieth second";
}

TEST_F(AnswerWatchTest, AnEmptyRefusalThatFillsIsShown) {
  dir.Write(id + ".err", "");
  EXPECT_EQ(watch.Check().kind, AnswerWatch::Seen::kNothing);
  EXPECT_EQ(watch.Check().kind, AnswerWatch::Seen::kNothing);
  dir.Write(id + ".err", "not allowed by policy\n");
  AnswerWatch::Seen s = watch.Check();
  EXPECT_EQ(s.kind, AnswerWatch::Seen::kRefusal);
  EXPECT_EQ(s.line, "not allowed by policy");
}

TEST_F(AnswerWatchTest, LinksAreNoAnswers) {
  const std::string elsewhere = dir.Write("elsewhere", "declined in the kiv app\n");
  ASSERT_EQ(::symlink(elsewhere.c_str(), dir.Path(id).c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), dir.Path(id + ".err").c_str()), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(watch.Check().kind, AnswerWatch::Seen::kNothing);
}

TEST(ReadState, TrimmedStatesOfRegularFilesOnly) {
  TempDir dir;
  EXPECT_EQ(ReadState(dir.Path("none")), std::nullopt);
  EXPECT_EQ(ReadState(dir.Write("empty", "")), std::nullopt);
  EXPECT_EQ(ReadState(dir.Write("blank", "  \n")), std::nullopt);
  EXPECT_EQ(ReadState(dir.Write("done", "done\n")), "done");
  EXPECT_EQ(ReadState(dir.Write("padded", " pending  \n")), "pending");
  // What the client shows of an unknown state passes the filter.
  EXPECT_EQ(ReadState(dir.Write("odd", "we\x1b[2Jird\n")), "we?[2Jird");
  const std::string done = dir.Path("done");
  ASSERT_EQ(::symlink(done.c_str(), dir.Path("link").c_str()), 0);
  EXPECT_EQ(ReadState(dir.Path("link")), std::nullopt);
}

}  // namespace
}  // namespace kiv::kivrequest
