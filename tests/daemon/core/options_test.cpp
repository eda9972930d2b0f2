/*
 * Checks how the daemon's command line becomes an Options value, how durations are read, and what
 * the usage text says. The parsing tests hand ParseOptions a program name and an argument list and
 * look at the three parts of its result: the options, present only on success, the exit status and
 * the message. Accepted forms are compared with the result of an empty command line plus the
 * expected change. The defaults themselves are therefore pinned as literals in a separate test.
 * ParseDuration and Usage are also called directly, without a command line.
 */
#include "options.hpp"

#include <gtest/gtest.h>

namespace penbox {
namespace {

TEST(ParseOptions, Forms) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Options want;
  };
  // What no option given parses to: the defaults of -state and
  // -rescan-interval come from the option table.
  const Options none = *ParseOptions("prog", {}).options;
  // Copies the defaults and applies one change, so a case states only what its arguments alter.
  // The comparison below then also proves that no other compared field moved.
  auto with = [&](auto f) {
    Options o = none;
    f(o);
    return o;
  };
  // A separate value is taken from the next argument whatever it looks like, which is why
  // "-log-level -x" yields the value "-x" and not an unknown option. Parsing ends at the first
  // argument that is not an option, so the "-basedir /b" behind "extra", "--" or "-" must leave
  // basedir at its default.
  const Case cases[] = {
      {"none", {}, none},
      {"value as next argument", {"-log", "/tmp/x.log"}, with([](Options& o) { o.log = "/tmp/x.log"; })},
      {"joined by equals", {"-basedir=/srv/www"}, with([](Options& o) { o.basedir = "/srv/www"; })},
      {"two dashes", {"--rule-key", "k", "--docroots=/d"}, with([](Options& o) {
         o.ruleKey = "k";
         o.docroots = "/d";
       })},
      {"equals inside the value", {"-auditlog=/a=b"}, with([](Options& o) { o.auditlog = "/a=b"; })},
      {"empty value", {"-basedir="}, none},
      {"value starting with a dash", {"-log-level", "-x"}, with([](Options& o) { o.logLevel = "-x"; })},
      {"later option wins", {"-log=/a", "-log", "/b"}, with([](Options& o) { o.log = "/b"; })},
      {"stops at first non-option", {"-log", "/a", "extra", "-basedir", "/b"}, with([](Options& o) { o.log = "/a"; })},
      {"double dash ends options", {"--", "-basedir", "/b"}, none},
      {"lone dash is an argument", {"-", "-basedir", "/b"}, none},
      {"check is a switch", {"-check", "-log", "/a"}, with([](Options& o) {
         o.check = true;
         o.log = "/a";
       })},
      {"check turned off", {"-check", "--check=false"}, none},
      {"state given", {"-state", "/s/f"}, with([](Options& o) { o.state = "/s/f"; })},
      {"empty values keep the defaults", {"-state=", "-rescan-interval=", "-regen-workers=", "-regen-timeout="}, none},
      {"regeneration workers and time-out", {"-regen-workers", "8", "-regen-timeout=0"}, with([](Options& o) {
         // The time-out accepts a bare 0 without a unit, and this is stored as zero and not
         // replaced by the default. An empty value, as in the case above, does fall back to the
         // default.
         o.regenWorkers = 8;
         o.regenTimeout = std::chrono::nanoseconds{0};
       })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = ParseOptions("prog", c.args);
    // The checks below dereference the options, so a refused command line has to leave the test
    // here.
    ASSERT_TRUE(got.options) << got.message;
    // Fields are compared one by one, so a field added to Options needs its own line here or a
    // wrong value in it goes unnoticed.
    EXPECT_EQ(got.options->log, c.want.log);
    EXPECT_EQ(got.options->logLevel, c.want.logLevel);
    EXPECT_EQ(got.options->basedir, c.want.basedir);
    EXPECT_EQ(got.options->ruleKey, c.want.ruleKey);
    EXPECT_EQ(got.options->docroots, c.want.docroots);
    EXPECT_EQ(got.options->auditlog, c.want.auditlog);
    EXPECT_EQ(got.options->state, c.want.state);
    EXPECT_EQ(got.options->rescanPeriod, c.want.rescanPeriod);
    EXPECT_EQ(got.options->regenWorkers, c.want.regenWorkers);
    EXPECT_EQ(got.options->regenTimeout, c.want.regenTimeout);
    EXPECT_EQ(got.options->check, c.want.check);
  }
}

TEST(ParseOptions, HelpAndErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* firstLine;
  };
  // Help ends with status 0 even after a valid option, and errors end with status 2. One or two
  // leading dashes are accepted but three are a syntax error, as is an option with an empty name.
  // The worker count refuses 0 because its range starts at 1.
  const Case cases[] = {
      {{"-h"}, 0, "Usage of prog:"},
      {{"--help"}, 0, "Usage of prog:"},
      {{"-log", "/x", "-help"}, 0, "Usage of prog:"},
      {{"-verbose"}, 2, "flag provided but not defined: -verbose"},
      {{"-log"}, 2, "flag needs an argument: -log"},
      {{"---log=x"}, 2, "bad flag syntax: ---log=x"},
      {{"-=x"}, 2, "bad flag syntax: -=x"},
      {{"-check=yes"}, 2, "invalid boolean value \"yes\" for -check"},
      {{"-regen-workers", "0"}, 2, "invalid value \"0\" for flag -regen-workers: a number from 1 to 256"},
      {{"-regen-workers", "four"}, 2, "invalid value \"four\" for flag -regen-workers: a number from 1 to 256"},
      {{"-regen-timeout", "10"}, 2, "invalid value \"10\" for flag -regen-timeout: parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    const auto got = ParseOptions("prog", c.args);
    EXPECT_FALSE(got.options);
    EXPECT_EQ(got.exitStatus, c.status);
    // When the message has no line break, find returns npos and substr yields the whole message,
    // so a one-line message is compared in full.
    EXPECT_EQ(got.message.substr(0, got.message.find('\n')), c.firstLine);
    EXPECT_NE(got.message.find(Usage("prog")), std::string::npos) << "the usage text follows";
  }
}

TEST(ParseOptions, StateAndRescanInterval) {
  using namespace std::chrono_literals;
  // The table test above takes its defaults from ParseOptions itself and would follow any change
  // to them; these literals are what notices one.
  const auto defaults = ParseOptions("prog", {});
  ASSERT_TRUE(defaults.options);
  EXPECT_EQ(defaults.options->state, "/var/lib/penbox-docroots-monitoring/docroots.state");
  EXPECT_EQ(defaults.options->rescanPeriod, 10min);
  EXPECT_EQ(defaults.options->regenWorkers, 4U);
  EXPECT_EQ(defaults.options->regenTimeout, 10min);

  const auto given = ParseOptions("prog", {"-state", "/s/f", "-rescan-interval=0"});
  ASSERT_TRUE(given.options) << given.message;
  EXPECT_EQ(given.options->state, "/s/f");
  EXPECT_EQ(given.options->rescanPeriod, 0ns) << "0 turns the periodic scan off";

  // A number other than 0 needs a unit, so "10" is refused while "10m" would be ten minutes.
  const auto bad = ParseOptions("prog", {"-rescan-interval", "10"});
  EXPECT_FALSE(bad.options);
  EXPECT_EQ(bad.exitStatus, 2);
  EXPECT_EQ(bad.message.substr(0, bad.message.find('\n')), "invalid value \"10\" for flag -rescan-interval: parse error");
}

TEST(ParseDuration, GoForms) {
  using namespace std::chrono_literals;
  // Units add up and may carry fractions: "1m0.5s" is 60000 ms + 500 ms = 60500 ms. The whole text
  // must be consumed, so a trailing space is an error, as are a sign, a missing number and a
  // missing unit. "3000000h" is 1.08e19 ns, more than the 9.22e18 a signed 64-bit count can hold,
  // and must be refused instead of wrapping round.
  const std::pair<const char*, std::optional<std::chrono::nanoseconds>> cases[] = {
      {"0", 0ns},       {"10m", 10min},   {"1h30m", 90min},        {"1.5h", 90min},  {"300ms", 300ms},
      {"2us", 2us},     {"2\u00b5s", 2us}, {"90s", 90s},            {"1m0.5s", 60500ms},
      {".5s", 500ms},   {"", std::nullopt}, {"10", std::nullopt},  {"m", std::nullopt},
      {"-1s", std::nullopt}, {"1x", std::nullopt}, {"1s ", std::nullopt}, {"3000000h", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ParseDuration(text), want);
  }
}

TEST(Usage, ListsEveryOptionWithItsHelp) {
  const std::string usage = Usage("penbox-docroots-monitoring");
  // Each entry is matched with its exact layout: two spaces before the name, then the help on a
  // line of its own after four spaces and a tab. The switch -check shows no value type after its
  // name. The search ignores position, so the order of the entries is not fixed here.
  for (const char* line : {"  -log string\n    \tpath to log file\n",
                           "  -log-level string\n    \tlog level: debug|info|warn|error (default \"info\")\n",
                           "  -basedir string\n    \tbase directory to watch (overrides auditd base dir)\n",
                           "  -rule-key string\n    \taudit key to filter events\n",
                           "  -docroots string\n    \tpath to sitefence users config root\n",
                           "  -auditlog string\n    \tpath to audit logfile (overrides auditd.conf)\n",
                           "  -rescan-interval duration\n    \tperiod of the docroot scan that catches changes no event "
                           "reported (0 turns it off) (default \"10m\")\n",
                           "  -check\n    \tcheck that the monitoring works, print one line per step, and exit\n",
                           "  -state string\n    \tfile keeping the docroot identities across restarts (default "
                           "\"/var/lib/penbox-docroots-monitoring/docroots.state\")\n"}) {
    EXPECT_NE(usage.find(line), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace penbox
