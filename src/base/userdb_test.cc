#include "base/userdb.h"

#include <gtest/gtest.h>

namespace kiv {
namespace {

TEST(UserDB, LooksUpAccountsAndGroups) {
  // Every Linux and BSD system has root, with uid and gid 0.
  EXPECT_EQ(LookupUserID("root"), std::optional<uid_t>(0));
  EXPECT_EQ(LookupGroupID(LookupGroupID("root") ? "root" : "wheel"), std::optional<gid_t>(0));
  EXPECT_EQ(UserName(0), std::optional<std::string>("root"));

  for (const char* name : {"kiv-no-such-account", "", "root\n"}) {
    EXPECT_EQ(LookupUserID(name), std::nullopt) << name;
    EXPECT_EQ(LookupGroupID(name), std::nullopt) << name;
  }
  EXPECT_EQ(UserName(4000000000u), std::nullopt);
}

}  // namespace
}  // namespace kiv
