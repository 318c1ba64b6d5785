#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace kiv {
namespace {

TEST(Error, EmptyIsNoError) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.message(), "<nil>");
  EXPECT_EQ(fmt::format("{}", e), "<nil>");
  EXPECT_EQ(e.errnum(), 0);
  EXPECT_TRUE(Is(e, Error()));
  EXPECT_FALSE(Is(e, ErrNotExist()));
}

TEST(Error, WrapPrintsContextAndKeepsCause) {
  const Error base = Error::New("policy unreadable");
  Error once = Error::Wrap("load", base);
  Error twice = Error::Wrap("serve", once);
  EXPECT_TRUE(twice);
  EXPECT_EQ(once.message(), "load: policy unreadable");
  EXPECT_EQ(twice.message(), "serve: load: policy unreadable");
  EXPECT_EQ(fmt::format("x {}", twice), "x serve: load: policy unreadable");
  EXPECT_TRUE(Is(twice, base));
  EXPECT_TRUE(Is(twice, once));
  EXPECT_FALSE(Is(once, twice));
  EXPECT_FALSE(Is(twice, Error()));
  // Wrapping no error gives no error.
  EXPECT_FALSE(Error::Wrap("ctx", Error()));
}

TEST(Error, IdentityNotText) {
  const Error a = Error::New("same text");
  const Error b = Error::New("same text");
  EXPECT_TRUE(Is(a, a));
  EXPECT_FALSE(Is(a, b));
  EXPECT_FALSE(Is(Errorf("{}", "same text"), a));
}

TEST(Error, WithCausePrintsTextAlone) {
  const Error base = ErrPermission();
  Error e = Error::WithCause("cannot write: retry later", base);
  EXPECT_EQ(e.message(), "cannot write: retry later");
  EXPECT_TRUE(Is(e, ErrPermission()));
}

TEST(Error, Errorf) {
  Error e = Errorf("{} bytes in {}", 3, "x");
  EXPECT_EQ(e.message(), "3 bytes in x");
}

TEST(Error, SysMatchesErrnoErrors) {
  struct {
    int errnum;
    const Error* matches;
  } cases[] = {
      {ENOENT, &ErrNotExist()},
      {EEXIST, &ErrExist()},
      {EACCES, &ErrPermission()},
      {EPERM, &ErrPermission()},
  };
  for (const auto& c : cases) {
    Error e = Error::Wrap("grants", Error::Sys("open", "/x", c.errnum));
    EXPECT_TRUE(Is(e, *c.matches)) << e.message();
    EXPECT_EQ(e.errnum(), c.errnum);
    for (const Error* other : {&ErrNotExist(), &ErrExist(), &ErrPermission()}) {
      if (other != c.matches) {
        EXPECT_FALSE(Is(e, *other)) << e.message();
      }
    }
  }
  EXPECT_FALSE(Is(Error::Sys("read", "", EIO), ErrNotExist()));
}

TEST(Error, SysText) {
  EXPECT_EQ(Error::Sys("open", "/etc/x", ENOENT).message(),
            "open /etc/x: no such file or directory");
  EXPECT_EQ(Error::Sys("fstat", "", EACCES).message(), "fstat: permission denied");
}

TEST(Error, DistinguishedTexts) {
  EXPECT_EQ(ErrNotExist().message(), "file does not exist");
  EXPECT_EQ(ErrExist().message(), "file already exists");
  EXPECT_EQ(ErrPermission().message(), "permission denied");
}

TEST(Error, Result) {
  Result<int> good = 7;
  EXPECT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  EXPECT_FALSE(good.error());

  Result<std::string> bad = Error::New("nope");
  EXPECT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "nope");

  Result<std::string> moved = std::string("abc");
  std::string s = std::move(moved).value();
  EXPECT_EQ(s, "abc");
}

}  // namespace
}  // namespace kiv
