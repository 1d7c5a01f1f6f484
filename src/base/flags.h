#pragma once

#include <map>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"

namespace qv {

// Returned by FlagSet::Parse for -h / -help when no such flag is defined.
inline const Error kErrHelp = Error::Sentinel("flag: help requested");

// A command-line flag parser with the usual single- or double-dash syntax:
// "-name value", "-name=value", "--name=value"; booleans take no separate
// value ("-name", "-name=false"). Parsing stops at the first argument that is
// not a flag, or after "--".
class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Binds a flag to a variable of the caller, which takes the default now
  // and the given value during Parse.
  void StringVar(std::string* dst, const std::string& name, std::string def, std::string usage);
  void IntVar(int* dst, const std::string& name, int def, std::string usage);
  void BoolVar(bool* dst, const std::string& name, bool def, std::string usage);

  // Errors carry the message to show the user; -h gives kErrHelp.
  Result<void> Parse(const std::vector<std::string>& args);

  // Names of the flags that appeared on the command line, even with their
  // default value.
  const std::set<std::string>& Explicit() const { return explicit_; }
  bool IsSet(const std::string& name) const { return explicit_.contains(name); }
  // Arguments after the flags.
  const std::vector<std::string>& Args() const { return rest_; }

  std::string Usage() const;

 private:
  struct Flag {
    std::string usage;
    std::string def_text;
    std::variant<std::string*, int*, bool*> value;
  };
  Result<void> Set(const std::string& name, Flag& flag, const std::string& text);

  std::string program_;
  std::map<std::string, Flag> flags_;
  std::set<std::string> explicit_;
  std::vector<std::string> rest_;
};

// Parses argv[1..]. On -h prints the usage to standard error and exits 0; on a
// malformed command line prints the message and the usage to standard error
// and exits 2.
void ParseOrExit(FlagSet& flags, int argc, char** argv);

}  // namespace qv
