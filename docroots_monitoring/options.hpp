#pragma once
// The daemon's command line: single-dash (or double-dash) options with the
// value as the next argument or after "=".

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace penbox {

inline constexpr std::string_view kDefaultUsersConfigRoot = "/var/sitefence/users";
// The defaults of -log-level, -state and -rescan-interval; those of
// -regen-workers and -regen-timeout are the scheduler's own.
inline constexpr std::string_view kDefaultLogLevel = "info";
inline constexpr std::string_view kDefaultStateFile = "/var/lib/penbox-docroots-monitoring/docroots.state";
inline constexpr std::chrono::minutes kDefaultRescanInterval{10};

struct Options {
  std::string log;                 // -log: the daemon's log file
  std::string logLevel{kDefaultLogLevel};  // -log-level
  std::string basedir;             // -basedir
  std::string ruleKey;             // -rule-key
  std::string docroots;            // -docroots: the users configuration root
  std::string auditlog;            // -auditlog
  std::string state;               // -state: the docroot identities kept across restarts
  std::string rescanInterval;      // -rescan-interval, as given
  std::chrono::nanoseconds rescanPeriod{};  // -rescan-interval parsed; 0: no periodic scan
  std::string regenWorkersText;    // -regen-workers, as given
  unsigned regenWorkers = 0;       // -regen-workers parsed: runs of the control tool at once
  std::string regenTimeoutText;    // -regen-timeout, as given
  std::chrono::nanoseconds regenTimeout{};  // -regen-timeout parsed; 0: none
  std::string metricsFile;         // -metrics-file: the figures for node_exporter; empty: none
  bool check = false;              // -check: answer "is it working?" and exit
};

struct ParsedOptions {
  std::optional<Options> options;  // set when the daemon is to run
  int exitStatus = 0;              // otherwise: 0 after help, 2 after an error
  std::string message;             // what to print on standard error before exiting
};

// Parsing stops at the first argument that is not an option, or after "--".
ParsedOptions ParseOptions(std::string_view program, const std::vector<std::string>& args);

std::string Usage(std::string_view program);

// A duration as "300ms", "1.5h" or "2h45m": decimal numbers, each with a
// unit of ns, us (or µs), ms, s, m or h; "0" alone needs none. Nothing for
// any other text, a negative duration or one beyond 290 years.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace penbox
