/*
 * Tests for the signature check and the rollback guard. firstLine is checked on its own for the
 * 120-byte cut and for leaving trimming to the caller. verifySigned runs against ssh-keygen with
 * keys and signatures made in a temporary directory, and its messages are compared with what
 * ssh-keygen prints by hand. It also runs against small shell scripts that record their arguments,
 * input and environment or fail in chosen ways. checkNotRolledBack is checked for the guard's
 * text, mode, owner and inode, for I/O errors and under concurrent callers.
 */
#include "base/signed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "support/ssh_keys.h"
#include "support/temp_dir.h"

namespace kiv {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::ReadFile;
using testing::TempDir;

// ---------------------------------------------------------------- firstLine

TEST(FirstLine, Cases) {
  // These two lengths straddle the cut: the 120-byte line passes whole, and the 121-byte line
  // loses its last byte.
  const std::string x120(120, 'x');
  const std::string x121(121, 'x');
  struct Case {
    std::string in;
    std::string want;
  };
  // The cut applies only to the first line, so "short\n" followed by 121 bytes gives "short", and
  // whitespace is kept.
  const Case cases[] = {
      {"", ""},
      {"one line", "one line"},
      {"first\nsecond\n", "first"},
      {"\nsecond", ""},
      {"with cr\r\nnext", "with cr\r"},  // trimming is the caller's
      {"  padded  \n", "  padded  "},
      {x120, x120},
      {x121, x120},
      {x121 + "\nsecond", x120},
      {std::string(300, 'y') + "\n", std::string(120, 'y')},
      {"short\n" + x121, "short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Quote(c.in));
    EXPECT_EQ(firstLine(c.in), c.want);
  }
}

// ---------------------------------------------------------------- verifySigned

constexpr char kPrefix[] = "not signed by an admin key (";

// The text between "not signed by an admin key (" and the closing ")".
std::string Inner(const Error& err) {
  const std::string& m = err.message();
  EXPECT_THAT(m, StartsWith(kPrefix));
  EXPECT_EQ(m.back(), ')');
  // sizeof counts the terminating NUL, so n is the prefix length, 28; for "not signed by an admin
  // key (oops)", 33 bytes, this returns substr(28, 4), "oops".
  std::size_t n = sizeof kPrefix - 1;
  // A message too short to hold the prefix and ")" returns empty instead of letting substr throw.
  if (m.size() < n + 1) return "";
  return m.substr(n, m.size() - n - 1);
}

// The first line that ssh-keygen prints when it verifies by hand (through
// the shell, standard error merged into standard output).
std::string KeygenFirstLine(const TempDir& dir, const std::string& signers,
                            const std::string& principal, const std::string& ns,
                            const std::string& sig, const std::string& data) {
  std::string in = dir.Write("keygen-input", data, 0600);
  // The shell redirects the input from a file and merges standard error into standard output,
  // which matches the combined output that verifySigned quotes.
  std::string cmd = fmt::format("{} -Y verify -f {} -I {} -n {} -s {} < {} 2>&1",
                                testing::kSshKeygen, signers, principal, ns, sig, in);
  FILE* p = ::popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  if (p == nullptr) return "";
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // Only failing cases call this, so a zero status means the hand run disagrees with verifySigned.
  EXPECT_NE(::pclose(p), 0) << "ssh-keygen accepted it by hand";
  // The raw first line, neither cut nor trimmed; the caller applies both.
  return out.substr(0, out.find('\n'));
}

// An admin key, a second key that is not an admin's, and a document.
class Signed : public ::testing::Test {
 protected:
  // Only admin_ is listed in the signers file, under principal "admin", so a signature by other_
  // has no matching entry.
  void SetUp() override {
    admin_ = testing::MakeEd25519Key(dir_, "admin_key");
    other_ = testing::MakeEd25519Key(dir_, "other_key");
    signers_ = testing::WriteAllowedSigners(dir_, "admin_signers", "admin", {admin_});
  }

  TempDir dir_;
  testing::SshKey admin_;
  testing::SshKey other_;
  std::string signers_;
  const std::string doc_ = "lastmodified: 2026-11-06T15:30:27Z\ncredentials: []\n";
};

TEST_F(Signed, RealSignatures) {
  struct Case {
    const char* name;
    bool by_admin;          // signed with the admin key, else with the other
    const char* sign_ns;
    const char* verify_ns;
    const char* principal;
    bool tamper;            // one byte of the document changed after signing
    bool ok;
  };
  const Case cases[] = {
      {"good split signature", true, "kiv-split", "kiv-split", "admin", false, true},
      {"good policy signature", true, "kiv-policy", "kiv-policy", "admin", false, true},
      {"another namespace", true, "kiv-split", "kiv-policy", "admin", false, false},
      {"another key", false, "kiv-split", "kiv-split", "admin", false, false},
      {"another principal", true, "kiv-split", "kiv-split", "root", false, false},
      {"changed document", true, "kiv-split", "kiv-split", "admin", true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // n++ gives each case its own signature file.
    std::string sig = testing::WriteSshSignature(dir_, fmt::format("doc{}.sig", n++),
                                                 c.by_admin ? admin_ : other_, c.sign_ns, doc_);
    std::string data = doc_;
    // The document starts with 'l'; changing it to 'L' alters one byte after signing.
    if (c.tamper) data[0] = 'L';
    Error err = verifySigned(testing::kSshKeygen, signers_, c.principal, c.verify_ns, sig, data);
    if (c.ok) {
      EXPECT_FALSE(err) << err.message();
      continue;
    }
    // ssh-keygen's first line of output, trimmed and at most 120 bytes.
    std::string inner = Inner(err);
    EXPECT_FALSE(inner.empty());
    EXPECT_LE(inner.size(), 120u);
    EXPECT_EQ(inner.find_first_of("\r\n"), std::string::npos);
    std::string line = KeygenFirstLine(dir_, signers_, c.principal, c.verify_ns, sig, data);
    // This repeats verifySigned's steps on the hand-run output in the same order: first line, cut
    // to 120 bytes, then trimmed.
    EXPECT_EQ(inner, TrimSpace(line.substr(0, std::min<std::size_t>(line.size(), 120))));
  }
}

// The signature is made for kiv-split and checked for kiv-policy, so ssh-keygen's complaint should
// name the namespace.
TEST_F(Signed, AnotherNamespaceQuotesSshKeygen) {
  std::string sig = testing::WriteSshSignature(dir_, "doc.sig", admin_, "kiv-split", doc_);
  Error err = verifySigned(testing::kSshKeygen, signers_, "admin", "kiv-policy", sig, doc_);
  EXPECT_THAT(Inner(err), HasSubstr("namespace"));
}

TEST_F(Signed, MissingSignatureFile) {
  Error err = verifySigned(testing::kSshKeygen, signers_, "admin", "kiv-split",
                           dir_.Path("none.sig"), doc_);
  // ssh-keygen's own error for the missing signature file reaches the message.
  EXPECT_THAT(Inner(err), HasSubstr("No such file or directory"));
}

// A verifier script in its own directory; it writes what it was given next
// to itself.
std::string WriteScript(const TempDir& dir, std::string_view body) {
  return dir.Write("verifier", "#!/bin/sh\n" + std::string(body), 0755);
}

TEST(VerifySigned, ExactInvocation) {
  TempDir dir;
  std::string prog = WriteScript(dir,
                                 "d=${0%/*}\n"
                                 "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$d/args\"\n"
                                 "/bin/cat > \"$d/stdin\"\n"
                                 "/bin/cat /proc/$$/environ > \"$d/env\"\n"
                                 "exit 0\n");
  // The explicit length of 17 keeps the embedded NUL and the 0xff byte, so the check shows that
  // the input is passed as raw bytes rather than as a C string.
  std::string data("line one\n\0binary\xff", 17);
  ASSERT_FALSE(verifySigned(prog, "/etc/kiv/admin_signers", "admin", "kiv-split",
                            "/tmp/split.json.sig", data));
  EXPECT_EQ(ReadFile(dir.Path("args")),
            "-Y\nverify\n-f\n/etc/kiv/admin_signers\n-I\nadmin\n-n\nkiv-split\n-s\n"
            "/tmp/split.json.sig\n");
  EXPECT_EQ(ReadFile(dir.Path("stdin")), data);
  // An empty /proc environ means not even PATH is passed, which is why the script calls /bin/cat
  // by absolute path.
  EXPECT_EQ(ReadFile(dir.Path("env")), "") << "the environment must be empty";
}

TEST(VerifySigned, VerdictAndMessage) {
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // empty: accepted
  };
  const std::string x200(200, 'x');
  // Expected messages are trimmed, so the padded "  bad signature  " becomes "bad signature" and
  // "first\r" loses its \r. A signal or no output gives empty parentheses.
  const Case cases[] = {
      {"exit 0 with output", "echo Good signature\nexit 0\n", ""},
      {"exit 1", "echo '  bad signature  '\nexit 1\n", "not signed by an admin key (bad signature)"},
      {"first line only", "printf 'first\\r\\nsecond\\n'\nexit 255\n",
       "not signed by an admin key (first)"},
      {"standard error counts", "echo oops >&2\nexit 1\n", "not signed by an admin key (oops)"},
      {"no output", "exit 3\n", "not signed by an admin key ()"},
      {"killed by a signal", "kill -9 $$\n", "not signed by an admin key ()"},
      {"cut at 120 bytes", "echo " + x200 + "\nexit 1\n",
       "not signed by an admin key (" + std::string(120, 'x') + ")"},
      {"cut, then trimmed", "printf '%119s%s' '' 'abc'\nexit 1\n",
       "not signed by an admin key (a)"},
  };
  // In "cut, then trimmed", printf emits 119 spaces and "abc", 122 bytes. The cut keeps the spaces
  // and "a", and the trim leaves "a"; trimming first would have given "abc".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh directory, so one script's files never mix with another's.
    TempDir dir;
    std::string prog = WriteScript(dir, c.body);
    // The arguments are placeholders that the scripts ignore; only the exit status and output
    // matter.
    Error err = verifySigned(prog, "signers", "admin", "kiv-split", "sig", "data");
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      EXPECT_EQ(err.message(), c.error);
    }
  }
}

TEST(VerifySigned, ProgramThatCannotStart) {
  TempDir dir;
  // Mode 0644 leaves the script unexecutable. Like a missing path, a failure to start carries no
  // output, so the parentheses are empty.
  std::string notExec = dir.Write("not-executable", "#!/bin/sh\nexit 0\n", 0644);
  for (const std::string& prog : {dir.Path("missing"), notExec}) {
    SCOPED_TRACE(prog);
    EXPECT_EQ(verifySigned(prog, "signers", "admin", "kiv-split", "sig", "data").message(),
              "not signed by an admin key ()");
  }
}

TEST(VerifySigned, NeverFinishingVerifierIsKilled) {
  TempDir dir;
  std::string prog = WriteScript(dir, "sleep 60\n");
  auto start = std::chrono::steady_clock::now();
  Error err = verifySigned(prog, "signers", "admin", "kiv-split", "sig", "data");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_THAT(err.message(), StartsWith(kPrefix));
  // The bounds bracket the 5-second kVerifyTimeout, and both are far below the script's 60-second
  // sleep, so the verifier must have been killed at the limit.
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::seconds(8));
}

// ---------------------------------------------------------------- checkNotRolledBack

Time At(std::string_view rfc3339) {
  Result<Time> t = ParseRFC3339(rfc3339);
  // A parse failure is reported, but a default Time is returned so the test continues.
  EXPECT_TRUE(t.ok()) << t.error().message();
  return t.ok() ? *t : Time();
}

struct stat Stat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// Sets a file's modification time far into the past, so that a rewrite shows.
void Age(const std::string& path) {
  // Both entries set access and modification time to the same past second, so any rewrite shows as
  // a newer mtime.
  struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(CheckNotRolledBack, FirstDocumentWritesTheGuard) {
  const struct {
    const char* lastmodified;
    const char* guard;
  } cases[] = {
      {"2026-11-06T16:30:27+01:00", "2026-11-06T15:30:27Z\n"},
      {"2026-11-06T15:30:27.500Z", "2026-11-06T15:30:27.5Z\n"},
      {"2026-07-01T10:00:00.123456789-02:30", "2026-07-01T12:30:00.123456789Z\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lastmodified);
    TempDir dir;
    std::string guard = dir.Path("split_lastmodified");
    ASSERT_FALSE(checkNotRolledBack(guard, "split bundle", At(c.lastmodified)));
    EXPECT_EQ(ReadFile(guard), c.guard);
    EXPECT_EQ(Stat(guard).st_mode & 07777, 0600u);
    // The temporary file must be gone once it has been renamed onto the guard.
    EXPECT_NE(::access((guard + ".tmp").c_str(), F_OK), 0);
  }
}

// Root writing a guard into a service's directory gives it to the
// directory's owner, so the service can still read it.
TEST(CheckNotRolledBack, RootsGuardBelongsToTheDirectorysOwner) {
  // chown to an owner other than root needs root; without it the test is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: files of another owner";
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.Path("state").c_str(), 0700), 0);
  ASSERT_EQ(::chown(dir.Path("state").c_str(), 65534, 65534), 0);
  const std::string guard = dir.Path("state/split_lastmodified");
  ASSERT_FALSE(checkNotRolledBack(guard, "split bundle", At("2026-11-06T15:30:27Z")));
  const struct stat st = Stat(guard);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(CheckNotRolledBack, EqualTimeIsAcceptedWithoutWriting) {
  // Written by hand with another spelling of the same instant.
  TempDir dir;
  // The same instant is written with padding, a zero fraction, +01:00 and mode 0644, so any
  // rewrite would show in the text, mode, inode or mtime.
  std::string guard = dir.Write("split_lastmodified", "  2026-11-06T16:30:27.000+01:00 \n", 0644);
  Age(guard);
  struct stat before = Stat(guard);
  ASSERT_FALSE(checkNotRolledBack(guard, "split bundle", At("2026-11-06T15:30:27Z")));
  struct stat after = Stat(guard);
  EXPECT_EQ(ReadFile(guard), "  2026-11-06T16:30:27.000+01:00 \n");
  // An unchanged inode shows that no temporary file was renamed over the guard.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mode & 07777, 0644u) << "not rewritten, so not re-moded either";
}

TEST(CheckNotRolledBack, LaterTimeRewritesTheGuard) {
  TempDir dir;
  std::string guard = dir.Write("split_lastmodified", "2026-11-06T15:30:27Z\n", 0644);
  // A time only 1 ns later is enough to rewrite the guard, and the rewrite resets mode 0644 to
  // 0600.
  ASSERT_FALSE(checkNotRolledBack(guard, "split bundle", At("2026-11-06T15:30:27.000000001Z")));
  EXPECT_EQ(ReadFile(guard), "2026-11-06T15:30:27.000000001Z\n");
  EXPECT_EQ(Stat(guard).st_mode & 07777, 0600u);
  ASSERT_FALSE(checkNotRolledBack(guard, "split bundle", At("2027-01-01T00:00:00+01:00")));
  // 2027-01-01T00:00+01:00 is stored as 2026-12-31T23:00Z.
  EXPECT_EQ(ReadFile(guard), "2026-12-31T23:00:00Z\n");
}

TEST(CheckNotRolledBack, OlderTimeIsRefused) {
  TempDir dir;
  std::string guard = dir.Write("split_lastmodified", "2026-11-06T15:30:27Z\n", 0600);
  const struct {
    const char* lastmodified;
    const char* error;
  } cases[] = {
      {"2026-07-01T10:00:00Z",
       "split bundle is older (lastmodified 2026-07-01T12:00:00+02:00) than one already used "
       "(2026-11-06T16:30:27+01:00): refusing a rollback"},
      {"2026-11-06T15:30:26.999999999Z",
       "split bundle is older (lastmodified 2026-11-06T16:30:26+01:00) than one already used "
       "(2026-11-06T16:30:27+01:00): refusing a rollback"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lastmodified);
    EXPECT_EQ(checkNotRolledBack(guard, "split bundle", At(c.lastmodified)).message(), c.error);
    // A refused call leaves the guard's text unchanged.
    EXPECT_EQ(ReadFile(guard), "2026-11-06T15:30:27Z\n");
  }
}

TEST(CheckNotRolledBack, GarbageGuardRefusesEverything) {
  // The empty file, lowercase t and z, and trailing text all fail to parse; every one is refused
  // for the earliest, the same and the latest time.
  const char* garbage[] = {"", "\n", "garbage\n", "2026-11-06\n", "2026-11-06t15:30:27z\n",
                           "2026-11-06T15:30:27Z trailing\n"};
  const char* times[] = {"0001-01-01T00:00:00Z", "2026-11-06T15:30:27Z", "9999-12-31T23:59:59Z"};
  for (const char* g : garbage) {
    SCOPED_TRACE(Quote(g));
    TempDir dir;
    std::string guard = dir.Write("split_lastmodified", g, 0600);
    for (const char* t : times) {
      SCOPED_TRACE(t);
      EXPECT_EQ(checkNotRolledBack(guard, "split bundle", At(t)).message(),
                guard + " is unreadable; refusing until it is fixed");
      EXPECT_EQ(ReadFile(guard), g) << "the guard is never repaired";
    }
  }
}

TEST(CheckNotRolledBack, ReadAndWriteErrorsAreReturned) {
  TempDir dir;
  // The guard path is a directory: the read fails.
  std::string asDir = dir.Path("guard-dir");
  ASSERT_EQ(::mkdir(asDir.c_str(), 0700), 0);
  // A guard path that is a directory makes the read fail, and that error is returned unchanged.
  EXPECT_EQ(checkNotRolledBack(asDir, "split bundle", At("2026-11-06T15:30:27Z")).message(),
            "read " + asDir + ": is a directory");

  // No guard and a directory that does not exist: the write fails.
  std::string missing = dir.Path("none/split_lastmodified");
  Error err = checkNotRolledBack(missing, "split bundle", At("2026-11-06T15:30:27Z"));
  // The failure names the .tmp path because the temporary file is opened before anything is
  // renamed.
  EXPECT_EQ(err.message(), "open " + missing + ".tmp: no such file or directory");
}

// Eight threads each make 40 calls with out-of-order times, so rollback refusals are expected and
// only other errors count as failures. Because the lock covers each read, compare and write, the
// guard must end holding the maximum time.
TEST(CheckNotRolledBack, ConcurrentCallersKeepTheNewest) {
  TempDir dir;
  std::string guard = dir.Path("split_lastmodified");
  const Time base = At("2026-11-06T15:30:27Z");
  constexpr int kThreads = 8;
  constexpr int kCalls = 40;
  std::vector<std::thread> threads;
  std::vector<Time> newest(kThreads);
  std::vector<int> failures(kThreads, 0);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Seeding each thread with its index makes the sequence of times repeatable.
      std::mt19937 rng(static_cast<unsigned>(i));
      for (int k = 0; k < kCalls; ++k) {
        // Offsets go up to 99,999 ms, so two threads may pick the same time; an equal time is
        // accepted without a write.
        Time t = base.Add(std::chrono::milliseconds(rng() % 100000));
        newest[i] = std::max(newest[i], t);
        Error err = checkNotRolledBack(guard, "split bundle", t);
        if (err && err.message().find("refusing a rollback") == std::string::npos) ++failures[i];
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int f : failures) EXPECT_EQ(f, 0);
  Time want = *std::max_element(newest.begin(), newest.end());
  EXPECT_EQ(ReadFile(guard), FormatRFC3339Nano(want) + "\n");
  EXPECT_NE(::access((guard + ".tmp").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace kiv
