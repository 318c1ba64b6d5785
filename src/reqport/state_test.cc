/*
 * Tests WriteState and readState in temporary directories. It checks the written content and mode,
 * the removal of the .tmp file, the refusal of bad ids and states, and the cleanup after a failed
 * rename. It also checks which contents and file kinds readState accepts. ModeOf and Exists use
 * lstat, so a link is judged itself and not its target.
 */
#include "reqport/state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace kiv::reqport {
namespace {

using kiv::testing::ReadFile;
using kiv::testing::TempDir;

// Twenty-six lower-case letters, the request-id form WriteState accepts; the upper-case version
// below is refused.
constexpr char kID[] = "aaaaaaaaaaaaaaaaaaaaaaaaaa";

mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(WriteState, WritesThroughATemporaryFile) {
  TempDir dir;
  // A umask of 077 would clear the group read bit, so mode 0640 afterwards shows that the mode is
  // set explicitly.
  const mode_t old = ::umask(077);
  Error err = WriteState(dir.path(), kID, "pending");
  ::umask(old);
  ASSERT_FALSE(err) << err;
  EXPECT_EQ(ReadFile(dir.Path(kID)), "pending\n");
  EXPECT_EQ(ModeOf(dir.Path(kID)), 0640u);
  EXPECT_FALSE(Exists(dir.Path(std::string(kID) + ".tmp")));

  // A later state replaces it; a leftover temporary file is no obstacle.
  dir.Write(std::string(kID) + ".tmp", "half", 0600);
  // The half-written leftover .tmp with mode 0600 must be removed before the fresh temporary is
  // created.
  ASSERT_FALSE(WriteState(dir.path(), kID, "done"));
  EXPECT_EQ(ReadFile(dir.Path(kID)), "done\n");
  EXPECT_FALSE(Exists(dir.Path(std::string(kID) + ".tmp")));
  EXPECT_EQ(readState(dir.path(), kID).value(), "done");
}

TEST(WriteState, RefusesBadIdsAndStates) {
  TempDir dir;
  // These are refused: an empty id, an id with a path part, an upper-case id, an unknown state, a
  // state holding a line feed, and an empty state.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"", "pending"},
      {"../aaaaaaaaaaaaaaaaaaaaaaaa", "pending"},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAA", "pending"},
      {kID, "approved"},
      {kID, "pending\n"},
      {kID, ""},
  };
  for (const auto& [id, state] : bad) {
    Error err = WriteState(dir.path(), id, state);
    ASSERT_TRUE(err) << id << " " << state;
    EXPECT_EQ(err.message(), "reqport: bad id or state");
  }
}

TEST(WriteState, FailureLeavesNoTemporaryFile) {
  TempDir dir;
  // The id's name is taken by a directory: the rename fails.
  ASSERT_EQ(::mkdir(dir.Path(kID).c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.Path(std::string(kID) + "/x").c_str(), 0755), 0);
  Error err = WriteState(dir.path(), kID, "done");
  ASSERT_TRUE(err);
  // The error names both paths of the rename; only its prefix is fixed.
  EXPECT_EQ(err.message().rfind("rename " + dir.Path(std::string(kID) + ".tmp") + " " + dir.Path(kID) + ": ", 0), 0u)
      << err;
  EXPECT_FALSE(Exists(dir.Path(std::string(kID) + ".tmp")));

  // A missing directory yields an error matching ErrNotExist, not a rename error.
  err = WriteState(dir.Path("missing"), kID, "done");
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, ErrNotExist())) << err;
}

// The limit counts the whole file before trimming, so "declined" plus 56 spaces (64 bytes) passes
// and plus 57 spaces (65 bytes) fails.
TEST(ReadState, Contents) {
  struct Case {
    std::string name, content, state;  // state empty: "bad state file"
  };
  const std::vector<Case> cases = {
      {"as written", "pending\n", "pending"},
      {"trailing blanks", "pending   \n", "pending"},
      {"no line feed", "denied", "denied"},
      {"white space around", " \t done\r\n\n", "done"},
      {"not a state name", "approved\n", ""},
      {"two words", "pending done\n", ""},
      {"upper case", "PENDING\n", ""},
      {"empty", "", ""},
      {"64 bytes", "declined" + std::string(56, ' '), "declined"},
      {"65 bytes", "declined" + std::string(57, ' '), ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.Write(kID, c.content, 0640);
    Result<std::string> s = readState(dir.path(), kID);
    if (c.state.empty()) {
      ASSERT_FALSE(s.ok()) << c.name;
      EXPECT_EQ(s.error().message().rfind("bad state file", 0), 0u) << c.name << ": " << s.error();
      // A malformed file must not look like a missing one.
      EXPECT_FALSE(Is(s.error(), ErrStateNotFound())) << c.name;
    } else {
      ASSERT_TRUE(s.ok()) << c.name << ": " << s.error();
      EXPECT_EQ(*s, c.state) << c.name;
    }
  }
}

TEST(ReadState, WhatIsNotAStateFile) {
  TempDir dir;
  Result<std::string> s = readState(dir.path(), kID);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(Is(s.error(), ErrStateNotFound()));
  EXPECT_EQ(s.error().message(), "not found");
  EXPECT_TRUE(Is(readState(dir.path(), "../x").error(), ErrStateNotFound()));

  // A link to a valid state file is not followed.
  dir.Write("real", "done\n", 0640);
  // The link points at a valid state file, yet readState refuses it with a cause wrapped after
  // "bad state file: ".
  ASSERT_EQ(::symlink(dir.Path("real").c_str(), dir.Path(kID).c_str()), 0);
  s = readState(dir.path(), kID);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message().rfind("bad state file: ", 0), 0u) << s.error();

  // A directory, and a FIFO that nobody writes (read without blocking).
  const std::string other = "bbbbbbbbbbbbbbbbbbbbbbbbbb";
  ASSERT_EQ(::mkdir(dir.Path(other).c_str(), 0750), 0);
  EXPECT_EQ(readState(dir.path(), other).error().message().rfind("bad state file", 0), 0u);
  const std::string fifo = "cccccccccccccccccccccccccc";
  // A FIFO with no writer would block a plain open for reading; readState must return an error
  // instead.
  ASSERT_EQ(::mkfifo(dir.Path(fifo).c_str(), 0640), 0);
  EXPECT_EQ(readState(dir.path(), fifo).error().message().rfind("bad state file", 0), 0u);
}

}  // namespace
}  // namespace kiv::reqport
