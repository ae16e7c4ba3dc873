// Command-line parsing of the nvram tool: options of the form --name VALUE, --name=VALUE or a
// bare --flag, anywhere after the command; "--" ends the options.
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tools/nvram/text.h"

namespace nvram_tool {

struct OptionDef {
  const char *name;   // without the leading dashes
  char shortName;     // 0 for none
  bool takesValue;
  bool repeatable = false;  // may be given more than once; the values keep their order
};

class ParsedArgs {
 public:
  ParsedArgs(const std::string &command, const std::vector<std::string> &args, const std::vector<OptionDef> &options);

  const std::vector<std::string> &Positional() const { return positional_; }
  std::optional<std::string> Value(const std::string &name) const;
  bool Flag(const std::string &name) const { return flags_.count(name) != 0; }
  bool Help() const { return Flag("help"); }

  // The values of the repeatable options, in the order given, with their option names.
  const std::vector<std::pair<std::string, std::string>> &Sequence() const { return sequence_; }
  // Puts Path in front of the positional arguments (the image given by --input).
  void PrependPositional(const std::string &path) { positional_.insert(positional_.begin(), path); }

  // Throws UsageError unless the count of positional arguments lies in [min, max].
  void ExpectPositional(size_t min, size_t max, const std::string &usage) const;
  // Throws UsageError when more than one of the options is given.
  void AtMostOneOf(std::initializer_list<const char *> names) const;

 private:
  std::string command_;
  std::vector<std::string> positional_;
  std::map<std::string, std::string> values_;
  std::set<std::string> flags_;
  std::vector<std::pair<std::string, std::string>> sequence_;
};

}  // namespace nvram_tool
