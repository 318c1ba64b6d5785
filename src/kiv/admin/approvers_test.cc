/*
 * Tests loading, writing and saving the approvers file, and the approve-key command, against a
 * temporary configuration directory; the tests run as root because the file must be root-owned.
 * The fixture sets up a config for host web1 and makes five fresh approval keys. FileText builds
 * the exact bytes saveApprovers writes, so the tests compare whole files. Refusal cases check that
 * nothing is printed and that the file is unchanged. The Binary test runs the real program to
 * check exit codes and the "kiv: " prefix on errors.
 */
#include "kiv/admin/approvers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "kiv/core/loaders.h"
#include "support/logs.h"
#include "support/owner.h"
#include "support/program.h"
#include "support/temp_dir.h"

namespace kiv::admin {
namespace {

using namespace std::chrono_literals;
using core::config;
using core::loadApprovers;
using testing::LogCapture;
using testing::RunKiv;
using testing::WithInput;
using testing::ApprovalKey;

// Turns success into "ok", so one EXPECT_EQ on a string covers both success and each error
// message.
std::string Msg(const Error& e) { return e ? e.message() : "ok"; }

class ApproversCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the approvers file is root-owned";
    c_ = config::Defaults();
    c_.etc = dir_.path();
    c_.host = "web1";
    // Owner uid 0 means the files are expected to be root's; SaveApproversOwner switches to
    // another owner.
    c_.ownerUID = 0;
    // Five keys, so the "five keys" refusal case can go one past the four-key limit.
    for (int i = 0; i < 5; ++i) keys_.push_back(testing::MakeApprovalKey());
  }

  // The authorized-keys text of key i, which is the form the file stores and approve-key reports.
  std::string K(int i) const { return keys_[i].text(); }
  std::string Path() const { return c_.approvers(); }
  std::string Contents() const { return testing::ReadFile(Path()); }

  // The file as saveApprovers writes it.
  static std::string FileText(const std::string& host, const std::vector<std::string>& keys) {
    // With no keys, FileText("web1", {}) gives v and host on two-space-indented lines and no
    // approveKeys member at all. With keys, each quoted key goes on its own four-space-indented
    // line, with commas between them.
    std::string out = "{\n  \"v\": 1,\n  \"host\": \"" + host + "\"";
    if (!keys.empty()) {
      out += ",\n  \"approveKeys\": [";
      for (std::size_t i = 0; i < keys.size(); ++i)
        out += (i ? ",\n    \"" : "\n    \"") + keys[i] + "\"";
      out += "\n  ]";
    }
    return out + "\n}";
  }

  // Masks with 07777, so setuid, setgid or sticky bits also fail the 0644 check. lstat keeps a
  // symlink from being followed.
  void ExpectFileMode(uid_t uid, gid_t gid) {
    struct stat st;
    ASSERT_EQ(::lstat(Path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_gid, gid);
  }

  // Runs approveKeyCmd with input; returns the error text and fills *out.
  std::string ApproveKey(const std::string& input, std::string* out) {
    std::istringstream in(input);
    std::ostringstream o;
    // Whatever approveKeyCmd writes to out is returned through *out, even when it fails, so
    // refusal cases can check that nothing was printed.
    Error err = approveKeyCmd(in, o, c_);
    *out = o.str();
    return Msg(err);
  }

  testing::TempDir dir_;
  config c_;
  std::vector<ApprovalKey> keys_;
};

TEST_F(ApproversCmdTest, LoadApprovers) {
  Result<approval::Approvers> missing = loadApprovers(c_);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(Is(missing.error(), ErrNotExist()));
  // rfind with position 0 is a prefix test; the rest of the message is the path and the OS error
  // text.
  EXPECT_EQ(missing.error().message().rfind("approvers.json: policy: stat: lstat ", 0), 0u)
      << missing.error();

  testing::WriteApprovers(dir_, "web1", {&keys_[0]});
  Result<approval::Approvers> a = loadApprovers(c_);
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(a->approveKeys, std::vector<std::string>{K(0)});

  struct Case {
    std::string name;
    std::string text;
    unsigned mode;
    uid_t owner;
    std::string want;
  };
  // Each case rewrites approvers.json with its own mode and owner, then expects the exact message
  // from loadApprovers. A file with no host is reported as malformed.
  std::vector<Case> cases = {
      {"other host", FileText("web2", {}), 0644, 0,
       "approvers.json is for host \"web2\", this host is \"web1\""},
      {"group writable", FileText("web1", {}), 0664, 0,
       "approvers.json: policy: writable by group or others"},
      {"not root's", FileText("web1", {}), 0644, 1234, "approvers.json: policy: not owned by root"},
      {"malformed", R"({"v":1})", 0644, 0, "approvers file is malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_.Write("approvers.json", c.text, c.mode);
    // The group is always 0; only the owner changes between cases, and chown to another uid needs
    // root.
    ASSERT_EQ(::chown(path.c_str(), c.owner, 0), 0);
    Result<approval::Approvers> r = loadApprovers(c_);
    EXPECT_EQ(r.ok() ? "ok" : r.error().message(), c.want);
  }
}

TEST_F(ApproversCmdTest, WriteApprovers) {
  // None yet: a new file with this host and no keys.
  ASSERT_EQ(Msg(writeApprovers(c_)), "ok");
  EXPECT_EQ(Contents(), "{\n  \"v\": 1,\n  \"host\": \"web1\"\n}");
  ExpectFileMode(0, 0);

  // A file for this host without a passkey list is left exactly as it is.
  std::string mine = R"({"v":1,"host":"web1","approveKey":)" + json::QuoteString(K(0)) + "}";
  dir_.Write("approvers.json", mine);
  {
    LogCapture log;
    ASSERT_EQ(Msg(writeApprovers(c_)), "ok");
    EXPECT_TRUE(log.lines().empty());
  }
  EXPECT_EQ(Contents(), mine);

  // An older passkey list is dropped, the keys stay.
  dir_.Write("approvers.json", R"({"v":1,"host":"web1","rpID":"web1.example.net",)"
                               R"("approvers":[{"credentialID":"eA=="}],"approveKey":)" +
                                   json::QuoteString(K(0)) + "}");
  {
    // An older-format file with passkey fields is rewritten. The single approveKey becomes the
    // approveKeys list, and one log line says so.
    LogCapture log;
    ASSERT_EQ(Msg(writeApprovers(c_)), "ok");
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"kiv: approvers: dropping the host passkeys from " + Path() +
                                       " (simplify plan 2.14); the approval keys stay\n"});
  }
  EXPECT_EQ(Contents(), FileText("web1", {K(0)}));
  ExpectFileMode(0, 0);

  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  std::vector<Case> cases = {
      {"other host", FileText("web2", {}), Path() + " is for host \"web2\", this host is \"web1\""},
      {"malformed", "{", Path() + ": approvers file is malformed"},
  };
  // Each refusal must leave the file byte for byte as the case wrote it.
  for (const Case& c : cases) {
    dir_.Write("approvers.json", c.text);
    EXPECT_EQ(Msg(writeApprovers(c_)), c.want) << c.name;
    EXPECT_EQ(Contents(), c.text) << c.name;
  }

  config other = c_;
  other.ownerUID = 1234;
  // With a non-root owner uid, writeApprovers is expected to refuse with the root message, even
  // though the test itself runs as root.
  EXPECT_EQ(Msg(writeApprovers(other)), "must run as root");
}

TEST_F(ApproversCmdTest, SaveApproversOwner) {
  approval::Approvers rec = testing::ApproversFor("web1", {&keys_[1]});
  // The single approveKey field is not saved; only approveKeys reaches the file.
  rec.approveKey = K(2);  // never written
  config c = c_;
  c.ownerUID = 1234;
  ASSERT_EQ(Msg(saveApprovers(c, rec)), "ok");
  EXPECT_EQ(Contents(), FileText("web1", {K(1)}));
  // With owner 1234 the file gets that uid and the process's effective gid. Saving again with c_
  // returns it to 0:0.
  ExpectFileMode(1234, ::getegid());
  ASSERT_EQ(Msg(saveApprovers(c_, rec)), "ok");
  ExpectFileMode(0, 0);
}

TEST_F(ApproversCmdTest, ApproveKey) {
  // Cuts K(1) at its last space, removing the trailing comment, so the input line can add options
  // and a comment of its own.
  std::string bare1 = K(1).substr(0, K(1).rfind(' '));
  std::string out;
  // Comments, blank lines, CR LF, options and another comment, a repeat.
  std::string input = "# the owner's phone\n\n  " + K(0) + "\r\n# laptop\nfrom=\"10.0.0.1\" " +
                      bare1 + " laptop key\n" + K(0) + "\n";
  ASSERT_EQ(ApproveKey(input, &out), "ok");
  // Reports follow input order; the second K(0) is a repeat and is not reported again.
  EXPECT_EQ(out, "approval key added: " + K(0) + "\napproval key added: " + K(1) + "\n");
  EXPECT_EQ(Contents(), FileText("web1", {K(0), K(1)}));
  ExpectFileMode(0, 0);

  // Again with one key kept, one new, one gone.
  ASSERT_EQ(ApproveKey(K(1) + "\n" + K(2) + "\n", &out), "ok");
  // The labels are padded to the same width so the keys line up. Kept and added keys come in input
  // order, then the keys that are gone.
  EXPECT_EQ(out, "approval key kept : " + K(1) + "\napproval key added: " + K(2) +
                     "\napproval key gone:  " + K(0) + "\n");
  EXPECT_EQ(Contents(), FileText("web1", {K(1), K(2)}));
  // The final line has no newline and is still read.
  ASSERT_EQ(ApproveKey(K(1) + "\n" + K(2), &out), "ok");
  EXPECT_EQ(out, "approval key kept : " + K(1) + "\napproval key kept : " + K(2) + "\n");

  // Refusals leave the file as it was and print nothing.
  const std::string before = Contents();
  std::string five;
  for (int i = 0; i < 5; ++i) five += K(i) + "\n";
  struct Case {
    std::string name;
    std::string input;
    std::string want;
  };
  std::vector<Case> cases = {
      {"nothing", "", "give the key lines on stdin, one per passkey (# comments allowed)"},
      {"comments only", "# a\n  # b\n\n",
       "give the key lines on stdin, one per passkey (# comments allowed)"},
      {"key past 16 KiB", "#" + std::string(16384, 'x') + "\n" + K(3) + "\n",
       "give the key lines on stdin, one per passkey (# comments allowed)"},
      {"five keys", five, "at most 4 approval keys"},
      {"not a key", K(3) + "\nhello\n", "approval key: ssh: no key found"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ApproveKey(c.input, &out), c.want) << c.name;
    EXPECT_EQ(out, "") << c.name;
    EXPECT_EQ(Contents(), before) << c.name;
  }
  std::string rsa = "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQ== me\n";
  // Only the prefix is pinned, leaving the parser's detail text free; the RSA key is refused like
  // any non-Ed25519 line.
  EXPECT_EQ(ApproveKey(rsa, &out).rfind("approval key: ", 0), 0u);
  EXPECT_EQ(Contents(), before);
}

TEST_F(ApproversCmdTest, ApproveKeyDropsPasskeys) {
  // The starting file is in the older format, with passkey fields and a null approvers list. Its
  // key K(0) is expected to count as kept, and the passkeys are dropped with the log line.
  dir_.Write("approvers.json", R"({"v":1,"host":"web1","origin":"https://web1.example.net",)"
                               R"("userID":"AQID","approvers":null,"approveKey":)" +
                                   json::QuoteString(K(0)) + "}");
  LogCapture log;
  std::string out;
  ASSERT_EQ(ApproveKey(K(0) + "\n" + K(1) + "\n", &out), "ok");
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"kiv: approvers: dropping the host passkeys from " + Path() +
                                     " (simplify plan 2.14); the approval keys stay\n"});
  EXPECT_EQ(out, "approval key kept : " + K(0) + "\napproval key added: " + K(1) + "\n");
  EXPECT_EQ(Contents(), FileText("web1", {K(0), K(1)}));
}

TEST_F(ApproversCmdTest, ApproveKeyRefusesFilesItCannotTrust) {
  dir_.Write("approvers.json", FileText("web2", {K(0)}));
  std::string out;
  // A file for another host is refused with nothing printed. The message carries the full path,
  // unlike the loader's policy messages.
  EXPECT_EQ(ApproveKey(K(1), &out), Path() + " is for host \"web2\", this host is \"web1\"");
  EXPECT_EQ(out, "");
  // A file that daemons would refuse is not taken over either.
  dir_.Write("approvers.json", FileText("web1", {K(0)}), 0666);
  EXPECT_EQ(ApproveKey(K(1), &out), "approvers.json: policy: writable by group or others");
  EXPECT_EQ(out, "");
  EXPECT_EQ(Contents(), FileText("web1", {K(0)}));
}

TEST_F(ApproversCmdTest, Binary) {
  // Readable by nobody, so that only the root check can stop it.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  std::vector<std::string> args = {"approve-key", "-etc", dir_.path(), "-host", "web1"};
  testing::Outcome o = RunKiv(args, WithInput("# phone\n" + K(0) + "\n"));
  EXPECT_EQ(o.code, 0) << o.output;
  EXPECT_EQ(o.output, "approval key added: " + K(0) + "\n");
  EXPECT_EQ(Contents(), FileText("web1", {K(0)}));
  ExpectFileMode(0, 0);

  testing::Outcome none = RunKiv(args, WithInput("# nothing\n"));
  // A command error makes the program exit with 1 and print the message with the "kiv: " prefix.
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.output,
            "kiv: give the key lines on stdin, one per passkey (# comments allowed)\n");

  // Run under another uid, the program is refused at the root check and the file keeps K(0) only.
  testing::Outcome nobody = RunKiv(args, WithInput(K(1) + "\n", 65534));
  EXPECT_EQ(nobody.code, 1);
  EXPECT_EQ(nobody.output, "kiv: must run as root\n");
  EXPECT_EQ(Contents(), FileText("web1", {K(0)}));

  // An extra positional argument is refused before the command runs, with the stray arguments
  // quoted.
  testing::Outcome extra = RunKiv({"approve-key", "-etc", dir_.path(), "more"});
  EXPECT_EQ(extra.code, 1);
  EXPECT_EQ(extra.output, "kiv: approve-key: unexpected arguments [\"more\"]\n");
}

}  // namespace
}  // namespace kiv::admin
