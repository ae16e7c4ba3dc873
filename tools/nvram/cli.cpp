/*
 * Sorts a command's arguments in one pass from left to right into positional arguments, single
 * values, flags and an ordered sequence of repeatable values, and answers later questions from
 * these. Mistakes surface as UsageError, from the pass itself or from the checks a command runs
 * afterwards.
 */
#include "tools/nvram/cli.h"

namespace nvram_tool {

ParsedArgs::ParsedArgs(const std::string &command, const std::vector<std::string> &args,
                       const std::vector<OptionDef> &options)
    : command_(command) {
  const std::string seeHelp = " (see nvram " + command + " --help)";
  bool optionsEnded = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string &arg = args[i];
    // A lone "-" and an empty string are positional too.
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      positional_.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    const OptionDef *option = nullptr;
    std::string name;
    std::optional<std::string> inlineValue;
    if (arg[1] == '-') {
      name = arg.substr(2);
      size_t eq = name.find('=');
      if (eq != std::string::npos) {
        // Split at the first '=': --name=a=b gives a=b, and --name= gives an empty value without
        // taking the next argument.
        inlineValue = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
      for (const OptionDef &s : options) {
        if (name == s.name) option = &s;
      }
    } else if (arg.size() == 2) {
      for (const OptionDef &s : options) {
        if (s.shortName != 0 && arg[1] == s.shortName) option = &s;
      }
      // Both spellings are stored under the long name, so mixing them still counts as giving the
      // option twice.
      if (option != nullptr) name = option->name;
    }
    if (option == nullptr) throw UsageError("unknown option " + arg + " for nvram " + command + seeHelp);
    if (option->takesValue) {
      std::string value;
      if (inlineValue) {
        value = *inlineValue;
      } else if (i + 1 < args.size()) {
        // Taken even when it begins with a dash.
        value = args[++i];
      } else {
        throw UsageError("option --" + name + " needs a value" + seeHelp);
      }
      // These go to Sequence alone; Value and AtMostOneOf do not see them.
      if (option->repeatable) {
        sequence_.emplace_back(name, value);
        continue;
      }
      if (values_.count(name) != 0) throw UsageError("option --" + name + " given twice" + seeHelp);
      values_[name] = value;
    } else {
      if (inlineValue) throw UsageError("option --" + name + " takes no value" + seeHelp);
      flags_.insert(name);
    }
  }
}

std::optional<std::string> ParsedArgs::Value(const std::string &name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void ParsedArgs::ExpectPositional(size_t min, size_t max, const std::string &usage) const {
  if (positional_.size() < min) throw UsageError("too few arguments; usage: " + usage);
  if (positional_.size() > max) {
    // The first surplus argument: with max 2 and three given, index 2.
    throw UsageError("unexpected argument \"" + positional_[max] + "\"; usage: " + usage);
  }
}

void ParsedArgs::AtMostOneOf(std::initializer_list<const char *> names) const {
  std::string given;
  int count = 0;
  for (const char *n : names) {
    if (values_.count(n) != 0 || flags_.count(n) != 0) {
      // The first name gets a plain prefix and later ones " and --", as in "--hex and --file".
      given += (count++ != 0 ? " and --" : "--") + std::string(n);
    }
  }
  if (count > 1) throw UsageError(given + " exclude each other (see nvram " + command_ + " --help)");
}

}  // namespace nvram_tool
