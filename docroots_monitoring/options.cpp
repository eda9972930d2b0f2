/*
 * Parses the daemon's command line against one table that also supplies the defaults and the usage
 * text. ParseOptions fills the text fields with the defaults, overwrites them from the arguments
 * and only then converts the two durations and the worker count, so defaults and given values pass
 * the same checks. An error at any point returns no options, status 2 and a message followed by
 * the usage.
 */
#include "options.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/text.hpp"
#include "scheduler/scheduler.hpp"

namespace penbox {
namespace {

// A row ties an option's name to a string member of Options, so the parser stores a value without
// a branch for each option. The type is only shown in the usage text; an option that is a number
// or a duration also needs its conversion at the end of ParseOptions.
struct OptionDef {
  std::string_view name;
  std::string_view help;
  std::string defaultValue;  // as the option would be given
  std::string Options::*field;
  std::string_view type = "string";
};

// A default duration as an option would give it: whole units of the
// largest that divides it ("10m", "90s").
std::string durationText(std::chrono::nanoseconds d) {
  using namespace std::chrono_literals;
  // Must run from the largest unit to the smallest, since the first that divides evenly wins: 5400
  // seconds are no whole number of hours, so they become "90m", not "5400s".
  static constexpr std::pair<std::string_view, std::chrono::nanoseconds> kUnits[] = {
      {"h", 1h}, {"m", 1min}, {"s", 1s}, {"ms", 1ms}, {"us", 1us}};
  // Zero divides evenly by every unit and would come out as "0h".
  if (d == 0ns) return "0";
  for (const auto& [name, unit] : kUnits) {
    if (d % unit == 0ns) return fmt::format("{}{}", d / unit, name);
  }
  return fmt::format("{}ns", d.count());
}
// More runs of the control tool at once than any host has use for.
constexpr unsigned kMaxRegenWorkers = 256;

// Listed in the order of the usage text.
const std::array<OptionDef, 11> kOptions{{
    {"auditlog", "path to audit logfile (overrides auditd.conf)", "", &Options::auditlog},
    {"basedir", "base directory to watch (overrides auditd base dir)", "", &Options::basedir},
    {"docroots", "path to sitefence users config root", "", &Options::docroots},
    {"log", "path to log file", "", &Options::log},
    {"log-level", "log level: debug|info|warn|error", std::string(kDefaultLogLevel), &Options::logLevel},
    {"metrics-file", "file the figures are written to every 15s, in Prometheus's text format (empty: none)", "",
     &Options::metricsFile},
    {"regen-timeout", "time after which a regeneration run is ended (SIGTERM, SIGKILL 5s later) and counts as failed (0: none)",
     durationText(scheduler::kDefaultRunTimeout), &Options::regenTimeoutText, "duration"},
    {"regen-workers", "regeneration runs of the control tool at most at once",
     std::to_string(scheduler::kDefaultWorkers), &Options::regenWorkersText, "int"},
    {"rescan-interval", "period of the docroot scan that catches changes no event reported (0 turns it off)",
     durationText(kDefaultRescanInterval), &Options::rescanInterval, "duration"},
    {"rule-key", "audit key to filter events", "", &Options::ruleKey},
    {"state", "file keeping the docroot identities across restarts", std::string(kDefaultStateFile),
     &Options::state},
}};

// Kept out of kOptions because it takes no separate value and sets a bool; Usage and ParseOptions
// handle it by name.
constexpr std::string_view kCheckName = "check";
constexpr std::string_view kCheckHelp = "check that the monitoring works, print one line per step, and exit";

// Matches whole names only, not abbreviations; null means the option is unknown.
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
    text += fmt::format("  -{} {}\n    \t{}", def.name, def.type, def.help);
    if (!def.defaultValue.empty()) text += fmt::format(" (default \"{}\")", def.defaultValue);
    text += '\n';
  }
  return text;
}

// Reads pairs of number and unit from the front and adds them up in nanoseconds: "1h30m" is 3600e9
// + 30 * 60e9 = 5400e9. Units may come in any order and repeat, so "30m1h" gives the same. A sign
// is not a digit, so "-5s" fails at its first character.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  if (text == "0") return std::chrono::nanoseconds{0};
  // Without this the loop would not run and empty text would pass as 0, which turns a rescan or a
  // timeout off.
  if (text.empty()) return std::nullopt;
  struct unit {
    std::string_view name;
    double nanoseconds;
  };
  // The longest name that matches counts: "ms" is not "m" and a stray "s".
  static constexpr std::array<unit, 8> kUnits{{{"ns", 1},
                                               {"us", 1e3},
                                               {"\u00b5s", 1e3},
                                               {"ms", 1e6},
                                               {"s", 1e9},
                                               {"m", 60e9},
                                               {"h", 3600e9},
                                               {"\u03bcs", 1e3}}};
  double total = 0;
  while (!text.empty()) {
    std::size_t digits = 0;
    double value = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
      // Summed as a double, so a long row of digits cannot overflow an integer here; the range is
      // checked once, on the total.
      value = value * 10 + (text[digits] - '0');
      ++digits;
    }
    std::size_t end = digits;
    if (end < text.size() && text[end] == '.') {
      double scale = 0.1;
      for (++end; end < text.size() && text[end] >= '0' && text[end] <= '9'; ++end, scale /= 10) {
        value += (text[end] - '0') * scale;
      }
      // Digits on one side of the point are enough: "1.s" and ".5s" both pass.
      if (end == digits + 1 && digits == 0) return std::nullopt;  // "." alone
    } else if (digits == 0) {
      return std::nullopt;
    }
    text.remove_prefix(end);
    const unit* found = nullptr;
    // The table's order does not matter, as every row is tried. Its two non-ASCII rows are the
    // micro sign and the Greek mu, which look alike but differ in their bytes.
    for (const unit& u : kUnits) {
      if (text.starts_with(u.name) && (found == nullptr || u.name.size() > found->name.size())) found = &u;
    }
    if (found == nullptr) return std::nullopt;
    text.remove_prefix(found->name.size());
    total += value * found->nanoseconds;
  }
  // As a double the limit rounds up to 2^63, so the strict comparison keeps the rounded total
  // within 64 bits. A number too long for a double has become infinity and is refused here too.
  if (!(total < static_cast<double>(std::numeric_limits<std::int64_t>::max()))) return std::nullopt;
  return std::chrono::nanoseconds{static_cast<std::int64_t>(std::llround(total))};
}

ParsedOptions ParseOptions(std::string_view program, const std::vector<std::string>& args) {
  Options options;
  // The defaults go in as text first, so an option that is absent or given empty still has
  // something for the conversions below to parse.
  for (const auto& def : kOptions) options.*(def.field) = def.defaultValue;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" ends the options too. What follows is ignored, but the conversions after the loop
    // still run.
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
    // Only the first "=" splits, so "-log=a=b" sets log to "a=b". The optional tells "-log=", an
    // empty value, from "-log", which takes the next argument.
    if (const std::size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    // Answered at once, before later arguments are looked at or any duration is converted, so a
    // bad value given earlier does not hide the help.
    if (name == "h" || name == "help") return {std::nullopt, 0, Usage(program)};
    if (name == kCheckName) {
      // A switch: it never takes the next argument as its value.
      if (value && *value != "true" && *value != "1" && *value != "false" && *value != "0") {
        return failure(program, fmt::format("invalid boolean value \"{}\" for -{}", *value, name));
      }
      // "-check=false" turns it off, but "-check false" turns it on, and "false" then ends the
      // options as the first argument that is none.
      options.check = !value || *value == "true" || *value == "1";
      continue;
    }
    const OptionDef* def = findOption(name);
    if (def == nullptr) return failure(program, fmt::format("flag provided but not defined: -{}", name));
    if (!value) {
      if (i + 1 >= args.size()) return failure(program, fmt::format("flag needs an argument: -{}", name));
      // The next argument is taken whatever it looks like: "-log -state" sets log to "-state".
      // Advancing i keeps the loop from reading it again as an option.
      value = args[++i];
    }
    // An empty value counts as not given: the default stays.
    if (!value->empty()) options.*(def->field) = std::string(*value);
  }
  // Converted after the loop, so only the last non-empty value of a repeated option has to be
  // valid.
  const auto period = ParseDuration(options.rescanInterval);
  if (!period) {
    return failure(program,
                   fmt::format("invalid value \"{}\" for flag -rescan-interval: parse error", options.rescanInterval));
  }
  options.rescanPeriod = *period;
  const auto timeout = ParseDuration(options.regenTimeoutText);
  if (!timeout) {
    return failure(program,
                   fmt::format("invalid value \"{}\" for flag -regen-timeout: parse error", options.regenTimeoutText));
  }
  options.regenTimeout = *timeout;
  const auto workers = ParseWhole<unsigned>(options.regenWorkersText);
  // Unlike the two durations, where 0 means off, 0 is an error here; 1 and 256 are both accepted.
  if (!workers || *workers == 0 || *workers > kMaxRegenWorkers) {
    return failure(program, fmt::format("invalid value \"{}\" for flag -regen-workers: a number from 1 to {}",
                                        options.regenWorkersText, kMaxRegenWorkers));
  }
  options.regenWorkers = *workers;
  // An empty level means info, like any other name it does not know.
  return {options, 0, {}};
}

}  // namespace penbox
