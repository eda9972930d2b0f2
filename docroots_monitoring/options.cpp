#include "options.hpp"

#include <array>

#include <fmt/format.h>

namespace penbox {
namespace {

struct OptionDef {
  std::string_view name;
  std::string_view help;
  std::string_view defaultValue;
  std::string Options::*field;
};

// Listed in the order of the usage text.
const std::array<OptionDef, 7> kOptions{{
    {"auditlog", "path to audit logfile (overrides auditd.conf)", "", &Options::auditlog},
    {"basedir", "base directory to watch (overrides auditd base dir)", "", &Options::basedir},
    {"docroots", "path to sitefence users config root", "", &Options::docroots},
    {"log", "path to log file", "", &Options::log},
    {"log-level", "log level: debug|info|warn|error", "info", &Options::logLevel},
    {"rule-key", "audit key to filter events", "", &Options::ruleKey},
    {"state", "path to the state file", kDefaultStateFile, &Options::state},
}};

constexpr std::string_view kCheckName = "check";
constexpr std::string_view kCheckHelp = "check that the monitoring works, print one line per step, and exit";

const OptionDef* findOption(std::string_view name) {
  for (const auto& def : kOptions) {
    if (def.name == name) return &def;
  }
  return nullptr;
}

ParsedOptions failure(std::string_view program, std::string message) {
  return {std::nullopt, 2, fmt::format("{}\n{}", message, Usage(program))};
}

}  // namespace

std::string Usage(std::string_view program) {
  std::string text = fmt::format("Usage of {}:\n", program);
  text += fmt::format("  -{}\n    \t{}\n", kCheckName, kCheckHelp);
  for (const auto& def : kOptions) {
    text += fmt::format("  -{} string\n    \t{}", def.name, def.help);
    if (!def.defaultValue.empty()) text += fmt::format(" (default \"{}\")", def.defaultValue);
    text += '\n';
  }
  return text;
}

ParsedOptions ParseOptions(std::string_view program, const std::vector<std::string>& args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option argument
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the options
      dashes = 2;
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failure(program, fmt::format("bad flag syntax: {}", arg));
    }
    std::optional<std::string_view> value;
    if (const std::size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") return {std::nullopt, 0, Usage(program)};
    if (name == kCheckName) {
      // A switch: it never takes the next argument as its value.
      if (value && *value != "true" && *value != "1" && *value != "false" && *value != "0") {
        return failure(program, fmt::format("invalid boolean value \"{}\" for -{}", *value, name));
      }
      options.check = !value || *value == "true" || *value == "1";
      continue;
    }
    const OptionDef* def = findOption(name);
    if (def == nullptr) return failure(program, fmt::format("flag provided but not defined: -{}", name));
    if (!value) {
      if (i + 1 >= args.size()) return failure(program, fmt::format("flag needs an argument: -{}", name));
      value = args[++i];
    }
    // An empty value counts as not given: the default stays.
    if (!value->empty()) options.*(def->field) = std::string(*value);
  }
  // An empty level means info, like any other name it does not know.
  return {options, 0, {}};
}

}  // namespace penbox
