/*
 * Encodes each request body with the compact JSON encoder and decodes it again with the matching
 * decoder. It checks that the decoded record keeps its fields and carries the TTL or duration
 * parsed from the body's text. It also checks that the decoders refuse selected inputs with their
 * exact messages. The withdrawal table starts from one well-formed body and changes one thing per
 * case. The tests compare message strings, so a change in a decoder's wording must be made here
 * too.
 */
#include "reqbody/body.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/json.h"

namespace kiv::req {
namespace {

using namespace std::chrono_literals;

// Two different ids of id form, for bodies that need two distinct ids: the secrets body uses kID2
// as its own ID and kID as the Sudo it refers to.
const std::string kID = "abcdefghijklmnopqrstuvwxyz";
const std::string kID2 = "zyxwvutsrqponmlkjihgfedcba";

// The bodies as the client writes them decode to the same records, with the
// TTL or duration read; the refusals are those the daemons give (the full
// tables of refusals are with the request parsers in req/body_test.cc).
TEST(DecodeBodies, WhatTheClientWritesIsWhatTheDaemonReads) {
  RenderBody render;
  render.Kind = kKindRender;
  render.ID = kID;
  render.Code = "ABC23";
  render.Template = "password: {{ secret \"DB\" }}\n";
  render.Reason = "rotate the database password";
  // The duration text is parsed by the decoder, so "10m0s" must come back as 10min in the checked
  // record.
  render.TTL = "10m0s";
  Result<CheckedRender> r = DecodeRender(json::EncodeCompact(render));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->body.Template, render.Template);
  EXPECT_EQ(r->ttl, 10min);

  SudoSecretsBody secrets;
  secrets.Kind = kKindSudoSecrets;
  secrets.ID = kID2;
  secrets.Code = "ABC23";
  secrets.Sudo = kID;
  secrets.Names = {"API_TOKEN"};
  secrets.Reason = "deploy";
  // "1h12m0s" is 60 + 12 = 72 minutes, which is what the next check expects in s->ttl.
  secrets.TTL = "1h12m0s";
  Result<CheckedSudoSecrets> s = DecodeSudoSecrets(json::EncodeCompact(secrets));
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->body.Names, secrets.Names);
  EXPECT_EQ(s->ttl, 72min);

  SudoBody sudo;
  sudo.Kind = kKindSudo;
  sudo.ID = kID;
  sudo.Code = "ABC23";
  sudo.Host = "web1";
  sudo.User = "alice";
  sudo.Reason = "restart the web server";
  sudo.Duration = "15m0s";
  sudo.Commands = {{"/usr/bin/systemctl", "restart", "nginx"}};
  sudo.TS = Time::Unix(1800000000);
  std::string text = json::EncodeCompact(sudo);
  Result<CheckedSudo> d = DecodeSudo(text, 1001);
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(d->body.Commands, sudo.Commands);
  EXPECT_EQ(d->duration, 15min);

  // The same encoded text that passed with 1001 is refused when the second argument is 0, so the
  // refusal comes from that argument and not from the body.
  EXPECT_EQ(DecodeSudo(text, 0).error().message(), "bad host or user");
  // Only Code changes from the body that passed above, so the refusal below can come only from the
  // code.
  render.Code = "ABCDI";
  EXPECT_EQ(DecodeRender(json::EncodeCompact(render)).error().message(), "bad request id or code");
  // A string of spaces is not JSON at all, so getting ErrTooLarge rather than a shape error shows
  // that the size check runs before any parsing.
  EXPECT_TRUE(DecodeRender(std::string(kMaxRenderBody + 1, ' ')).error().Is(ErrTooLarge()));
  // The encoded sudo body does not fit the secrets record's shape, so the shape error is reported
  // before the kind is ever compared.
  EXPECT_EQ(DecodeSudoSecrets(json::EncodeCompact(sudo)).error().message(),
            "request is not valid JSON of the expected shape");
  // The body now has the right shape and only its kind is wrong, which gives the version-or-kind
  // message instead.
  secrets.Kind = kKindSudo;
  EXPECT_EQ(DecodeSudoSecrets(json::EncodeCompact(secrets)).error().message(),
            "unsupported request version or kind");
}

// A withdrawal names itself and the request it takes back, both of id
// form and not the same; anything else is refused.
TEST(DecodeWithdraw, Table) {
  // Two distinct ids, so the valid case has no id equal to its request; the same-id case below
  // reuses id for both.
  const std::string id = "abcdefghijklmnopqrstuvwxyz", req = "zyxwvutsrqponmlkjihgfedcba";
  const std::string ok = R"({"v":1,"kind":"withdraw","id":")" + id + R"(","request":")" + req + R"("})";
  struct {
    std::string body;
    std::string err;
  } cases[] = {
      {ok, ""},
      {ok + " \n", ""},
      {ok + "{}", "trailing data after request"},
      {R"({"v":2,"kind":"withdraw","id":")" + id + R"(","request":")" + req + R"("})",
       "unsupported request version or kind"},
      {R"({"v":1,"kind":"render","id":")" + id + R"(","request":")" + req + R"("})",
       "unsupported request version or kind"},
      {R"({"v":1,"kind":"withdraw","id":")" + id + R"(","request":")" + req + R"(","x":1})",
       "request is not valid JSON of the expected shape"},
      {R"({"v":1,"kind":"withdraw","id":")" + id + R"(","request":")" + id + R"("})",
       "bad withdrawal id or request id"},
      {R"({"v":1,"kind":"withdraw","id":"ABC","request":")" + req + R"("})",
       "bad withdrawal id or request id"},
      {R"({"v":1,"kind":"withdraw","id":")" + id + R"(","request":""})", "bad withdrawal id or request id"},
      {ok + std::string(1024, ' '), "request too large"},
  };
  for (const auto& c : cases) {
    Result<WithdrawBody> w = DecodeWithdraw(c.body);
    // An empty expected error means the case must decode. The body is cut to 120 characters in the
    // failure output because the last case has over a thousand of them.
    EXPECT_EQ(w.ok() ? "" : w.error().message(), c.err) << c.body.substr(0, 120);
    if (w.ok()) {
      EXPECT_EQ(w->ID, id);
      EXPECT_EQ(w->Request, req);
    }
  }
}

}  // namespace
}  // namespace kiv::req
