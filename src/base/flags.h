// Command-line flags with the semantics kiv's command lines rely on.
//
// Names are long and take one or two dashes: -name or --name. A value
// follows as -name=value or -name value; a boolean flag takes -name,
// -name=true or -name=false (never a separate value). Parsing stops at the
// first argument that is not a flag, at a lone "-" and after "--" (which is
// consumed). -h and -help (unless defined) print the listing and exit 0; an
// error prints its message and the listing to standard error and exits 2.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace kiv {

class FlagSet {
 public:
  // name is the set's name, used in the usage header "Usage of <name>:".
  explicit FlagSet(std::string name);

  // Each registers a flag pointing at storage that keeps its value; the
  // current value is the default shown in the listing.
  void String(std::string* p, std::string name, std::string usage);
  void Bool(bool* p, std::string name, std::string usage);
  void Int(int* p, std::string name, std::string usage);
  void Uint(std::uint64_t* p, std::string name, std::string usage);
  void Dur(Duration* p, std::string name, std::string usage);
  // A repeatable flag: each -name value appends value to *p. The listing
  // shows its type word as "value".
  void Strings(std::vector<std::string>* p, std::string name, std::string usage);

  // Parses args (without the program or subcommand name). On -h/-help or an
  // error, prints as described above and exits the process (0 or 2) unless
  // exit_on_error was turned off, in which case the error is returned (the
  // distinguished ErrHelp() for -h/-help) after printing.
  Error Parse(const std::vector<std::string>& args);

  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }

  // Whether the flag was given on the command line (whatever its value).
  bool Given(std::string_view name) const;

  // The listing, sorted by name, as -h prints it:
  //   "Usage of <name>:\n" then for each flag
  //   "  -<name> <type>\n    \t<usage> (default <value>)\n"
  // (the type word is left out for booleans; "(default ...)" is left out when
  // the default is the zero value; strings show their default quoted).
  std::string Usage() const;

  // Where -h and errors print (standard error by default).
  void SetOutput(std::function<void(std::string_view)> out);
  // false: Parse returns errors instead of exiting (for tests).
  void SetExitOnError(bool exit_on_error);

  static const Error& ErrHelp();  // "flag: help requested"

 private:
  struct Flag;
  void Define(std::shared_ptr<Flag> f);
  std::string name_;
  std::map<std::string, std::shared_ptr<Flag>, std::less<>> flags_;
  std::set<std::string, std::less<>> given_;
  std::vector<std::string> rest_;
  std::function<void(std::string_view)> out_;
  bool exit_on_error_ = true;
};

}  // namespace kiv
