// The client's own record of the requests it filed, so that `list`,
// `wait ID` and `withdraw ID` can find them again from another run: one
// small JSON file per request in the account's state directory
// ($XDG_STATE_HOME/kiv-request, else $HOME/.local/state/kiv-request; mode
// 0700, files 0600). The hosts keep pending requests in memory only and
// tell no one but the requester about them, so this record is the only
// list there is. It holds no secret: ids, codes, what was asked, where.
// Records older than a day are dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "kiv-request/env.h"

namespace kiv::kivrequest {

// How long a host keeps a request pending (kiv's default pending time).
inline constexpr Duration kPendingTTL = std::chrono::minutes(10);

// One target of an SSH request.
struct FiledTarget {
  std::string Target;  // the host's short name
  std::string ID;      // the request's id on it; empty: the host did not take it
  std::string Code;
  std::string URL;     // the request port's base URL

  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::tuple{
        Field("target", &FiledTarget::Target),
        Field("id", &FiledTarget::ID, kOmitEmpty),
        Field("code", &FiledTarget::Code, kOmitEmpty),
        Field("url", &FiledTarget::URL),
    };
  }
};

struct Filed {
  std::int64_t V = 1;
  std::string Kind;  // "render", "sudo" or "ssh"
  std::string ID;    // render, sudo: the request's id; ssh: the batch's, or the one target's request
  std::string Code;  // render, sudo
  Time At;           // when it was filed
  std::string Dir;   // render, sudo: the runtime directory
  std::string User;  // render, sudo: the account's name
  // sudo
  std::string Host;
  std::string Kiv;
  std::string Duration;  // sudo, ssh: the window
  bool Root = false;     // sudo, ssh
  std::vector<std::vector<std::string>> Commands;  // sudo; ssh: at most one
  std::string SecretsID;
  // ssh
  std::string Principal;
  std::string Machine;
  std::string Key;
  std::string Domain;
  bool Batch = false;
  std::vector<FiledTarget> Targets;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::tuple{
        Field("v", &Filed::V, json::kVersion),
        Field("kind", &Filed::Kind),
        Field("id", &Filed::ID),
        Field("code", &Filed::Code, kOmitEmpty),
        Field("at", &Filed::At),
        Field("dir", &Filed::Dir, kOmitEmpty),
        Field("user", &Filed::User, kOmitEmpty),
        Field("host", &Filed::Host, kOmitEmpty),
        Field("kiv", &Filed::Kiv, kOmitEmpty),
        Field("duration", &Filed::Duration, kOmitEmpty),
        Field("root", &Filed::Root, kOmitEmpty),
        Field("commands", &Filed::Commands, kOmitEmpty),
        Field("secretsID", &Filed::SecretsID, kOmitEmpty),
        Field("principal", &Filed::Principal, kOmitEmpty),
        Field("machine", &Filed::Machine, kOmitEmpty),
        Field("key", &Filed::Key, kOmitEmpty),
        Field("domain", &Filed::Domain, kOmitEmpty),
        Field("batch", &Filed::Batch, kOmitEmpty),
        Field("targets", &Filed::Targets, kOmitEmpty),
    };
  }

  // When the host lets the request expire, at the latest.
  Time Expires() const { return At.Add(kPendingTTL); }
  // What was asked, in a few words ("render", "sudo root on web1",
  // "ssh agent-x@web1,web2 for 1h0m0s").
  std::string What() const;
};

// The directory of the records; nullopt without XDG_STATE_HOME (absolute)
// or HOME (an account without a home keeps no notes, and says nothing of
// it).
std::optional<std::string> JournalDir(const Env& env);

// Writes the record (replacing one of the same id).
Error Record(const Env& env, const Filed& f);

// Keeps the record of a request just filed, where the account has a place
// for records (JournalDir): "" when kept or when there is no place, else
// the line to show, "kiv-request: cannot keep a note of the request for
// list, wait and withdraw: <error>\n".
std::string KeepNote(const Env& env, const Filed& f);

// The record of id: a request's own id, a batch's, or the id of one of a
// batch's requests. "no request <id> filed from this account (see
// kiv-request list)" when there is none.
Result<Filed> Find(const Env& env, const std::string& id);

// Every record of the last day, oldest first; older ones are removed.
std::vector<Filed> Records(const Env& env);

}  // namespace kiv::kivrequest
