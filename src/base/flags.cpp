/*
 * Binds command-line flags to the caller's variables and fills them from an argument list.
 * StringVar, IntVar and BoolVar write the default into the variable at once and store, by name,
 * the usage text, the default as printed and a pointer to the variable. Parse walks the arguments
 * and hands each value to Set, which converts it, writes it through the pointer and records the
 * name as explicit. Whatever follows the flags is kept for Args(). Usage lists the flags in name
 * order, and ParseOrExit turns the outcome into the process exit code.
 */
#include "base/flags.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "base/text.h"

namespace qv {
namespace {

// Integers as Go's strconv.ParseInt with base 0: optional sign, then decimal
// or a 0x / 0o / 0b / leading-0 octal prefix.
Result<int> ParseInt(std::string_view s) {
  // The sign is removed first and applied after the digits are read, so "-0x1F" becomes base 16
  // over "1F": 31, then -31.
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // A lone "0" stays decimal because the size must exceed 1. "08" is read as octal "8", which
  // from_chars rejects as a parse error.
  if (s.size() > 1 && s[0] == '0') {
    // Setting bit 0x20 lower-cases the letter, so "0X", "0O" and "0B" work like their lower-case
    // forms.
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') base = 16, s.remove_prefix(2);
    else if (p == 'o') base = 8, s.remove_prefix(2);
    else if (p == 'b') base = 2, s.remove_prefix(2);
    else base = 8, s.remove_prefix(1);
  }
  // A bare sign or a bare prefix such as "0x" leaves no digits to parse.
  if (s.empty()) return Fail("parse error");
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec == std::errc::result_out_of_range) return Fail("value out of range");
  if (ec != std::errc() || end != s.data() + s.size()) return Fail("parse error");
  if (neg) v = -v;
  // The range is checked after negation, so "-2147483648" fits while "2147483648" is out of range.
  if (v < INT32_MIN || v > INT32_MAX) return Fail("value out of range");
  return static_cast<int>(v);
}

// Only these exact spellings are accepted; "yes" or "on" is a parse error.
Result<bool> ParseBool(std::string_view s) {
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return Fail("parse error");
}

}  // namespace

void FlagSet::StringVar(std::string* dst, const std::string& name, std::string def, std::string usage) {
  // An empty default gets empty def_text, which makes Usage leave out the "(default ...)" note; 0
  // and false are treated the same way below.
  std::string def_text = def.empty() ? "" : Quote(def);
  *dst = std::move(def);
  flags_[name] = Flag{std::move(usage), std::move(def_text), dst};
}

void FlagSet::IntVar(int* dst, const std::string& name, int def, std::string usage) {
  *dst = def;
  flags_[name] = Flag{std::move(usage), def == 0 ? "" : std::to_string(def), dst};
}

void FlagSet::BoolVar(bool* dst, const std::string& name, bool def, std::string usage) {
  *dst = def;
  flags_[name] = Flag{std::move(usage), def ? "true" : "", dst};
}

// On a conversion error the variable keeps its value and the name is not marked explicit.
Result<void> FlagSet::Set(const std::string& name, Flag& flag, const std::string& text) {
  if (auto* s = std::get_if<std::string*>(&flag.value)) {
    **s = text;
  } else if (auto* i = std::get_if<int*>(&flag.value)) {
    auto v = ParseInt(text);
    if (!v) return Fail(fmt::format("invalid value {} for flag -{}: {}", Quote(text), name, v.error()));
    **i = *v;
  } else {
    auto v = ParseBool(text);
    if (!v) return Fail(fmt::format("invalid boolean value {} for -{}: {}", Quote(text), name, v.error()));
    **std::get_if<bool*>(&flag.value) = *v;
  }
  explicit_.insert(name);
  return {};
}

Result<void> FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" or any argument not starting with a dash ends the flags and becomes the first
    // remaining argument.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = arg[1] == '-' ? 2 : 1;
    // "--" is consumed, so it does not appear in Args().
    if (dashes == 2 && arg.size() == 2) {
      ++i;
      break;
    }
    std::string body = arg.substr(dashes);
    // Rejects forms such as "---x", "-=v" and "--=v".
    if (body.empty() || body[0] == '-' || body[0] == '=') return Fail("bad flag syntax: " + arg);
    std::string name = body;
    std::optional<std::string> value;
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Help is reported only when no flag named h or help has been defined.
      if (name == "h" || name == "help") return Fail(kErrHelp);
      return Fail("flag provided but not defined: -" + name);
    }
    Flag& flag = it->second;
    // A boolean never takes the next argument: in "-v false", -v becomes true and "false" ends the
    // flags.
    if (std::holds_alternative<bool*>(flag.value)) {
      if (auto r = Set(name, flag, value.value_or("true")); !r) return r;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return Fail("flag needs an argument: -" + name);
      // The next argument is taken as the value even when it starts with a dash, so "-n -5" sets n
      // to -5.
      value = args[++i];
    }
    if (auto r = Set(name, flag, *value); !r) return r;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    out += "  -" + name;
    if (std::holds_alternative<std::string*>(flag.value)) out += " string";
    if (std::holds_alternative<int*>(flag.value)) out += " int";
    out += "\n    \t" + flag.usage;
    if (!flag.def_text.empty()) out += " (default " + flag.def_text + ")";
    out += '\n';
  }
  return out;
}

void ParseOrExit(FlagSet& flags, int argc, char** argv) {
  // argv[0] is skipped; with argc 0 the list is empty.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto r = flags.Parse(args);
  if (r) return;
  if (r.error().Is(kErrHelp)) {
    std::fputs(flags.Usage().c_str(), stderr);
    std::exit(0);
  }
  std::fprintf(stderr, "%s\n%s", r.error().message().c_str(), flags.Usage().c_str());
  std::exit(2);
}

}  // namespace qv
