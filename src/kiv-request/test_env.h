// For kiv-request's in-process tests: an Env whose streams are strings,
// whose clock moves only when the client pauses (each pause can play the
// host's services), and whose sudo is a stand-in; and a runtime directory
// laid out as kiv prepare makes it.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/time.h"
#include "kiv-request/env.h"
#include "support/temp_dir.h"

namespace kiv::kivrequest::testing {

using namespace std::chrono_literals;

// 2026-01-02T15:00:00.75Z.
inline Time T0() { return Time::Unix(1767366000, 750000000); }

struct FakeEnv {
  std::string out, err;
  Duration clock{0};
  int pauses = 0;
  // Called after each pause with the number of pauses so far.
  std::function<void(int)> onPause;
  std::map<std::string, std::string> vars;
  std::vector<std::vector<std::string>> sudoChecks;
  std::function<bool(int)> sudoAllows = [](int) { return true; };
  std::vector<std::vector<std::string>> sudoRuns;
  Result<int> sudoStatus = 0;
  std::string input;
  bool interrupted = false;  // Ctrl-C
  Env env;

  FakeEnv() {
    env.Out = [this](std::string_view s) { out += s; };
    env.Err = [this](std::string_view s) { err += s; };
    env.ReadInput = [this](std::size_t n) -> Result<std::string> { return input.substr(0, n); };
    env.Getenv = [this](const char* name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    env.UID = 1000;
    env.UserName = [](uid_t uid) -> std::optional<std::string> {
      if (uid == 0) return "root";
      if (uid == 1000) return "alice";
      if (uid == 1001) return "agent-ci";
      return std::nullopt;
    };
    env.ShortHost = [] { return "web1"; };
    env.Now = [this] { return T0().Add(clock); };
    env.Monotonic = [this] { return clock; };
    env.Sleep = [this](Duration d) {
      clock += d;
      ++pauses;
      if (onPause) onPause(pauses);
    };
    env.SiteFile = "/nonexistent/kiv/site";
    env.Interrupted = [this] { return interrupted; };
    env.SudoCheck = [this](const std::vector<std::string>& line) {
      sudoChecks.push_back(line);
      return sudoAllows(static_cast<int>(sudoChecks.size()));
    };
    env.SudoRun = [this](const std::vector<std::string>& line) {
      sudoRuns.push_back(line);
      return sudoStatus;
    };
  }
};

// A runtime directory: the render spool, the sudo spool and state
// directory, and alice's output directory.
struct Runtime {
  kiv::testing::TempDir dir;
  std::string requests, sudoIn, sudoState, out;

  Runtime()
      : requests(dir.Path("requests")),
        sudoIn(dir.Path("sudo-in")),
        sudoState(dir.Path("sudo-state")),
        out(dir.Path("out/alice")) {
    for (const std::string& d : {requests, sudoIn, sudoState, dir.Path("out"), out})
      EXPECT_EQ(::mkdir(d.c_str(), 0755), 0) << d;
  }
};

}  // namespace kiv::kivrequest::testing
