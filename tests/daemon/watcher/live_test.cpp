// The assembler fed by the tailer from the live audit log: a rule of this
// test's own, a mkdir under a temporary base directory, and the event that
// comes out of Events. Skipped unless run as root with the audit daemon up.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "watcher/parser.hpp"
#include "watcher/tailer.hpp"

namespace penbox::watcher {
namespace {

using namespace std::chrono_literals;
using penbox::testing::TempDir;
namespace fs = std::filesystem;

constexpr const char* kAuditLog = "/var/log/audit/audit.log";

int Shell(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

bool AuditdRunning() {
  return Shell("pidof auditd") == 0 && Shell("auditctl -s") == 0 && fs::exists(kAuditLog);
}

// The audit rule of this test, removed by its exact text on every
// way out.
class RuleGuard {
 public:
  RuleGuard(std::string dir, std::string key)
      : ruleText_("always,exit -F arch=b64 -S mkdir -F dir=" + dir + " -F success=1 -k " + key) {
    added_ = Shell("auditctl -a " + ruleText_) == 0;
  }
  ~RuleGuard() {
    if (added_) Shell("auditctl -d " + ruleText_);
  }
  RuleGuard(const RuleGuard&) = delete;
  RuleGuard& operator=(const RuleGuard&) = delete;
  bool added() const { return added_; }

 private:
  std::string ruleText_;
  bool added_ = false;
};

TEST(Live, MkdirUnderTheBaseDirComesOutOfEvents) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to add an audit rule";
  if (!AuditdRunning()) GTEST_SKIP() << "the audit daemon is not running";

  std::mt19937 rng(std::random_device{}());
  char keyText[32];
  std::snprintf(keyText, sizeof keyText, "pbxt_%08x", static_cast<unsigned>(rng()));
  const std::string key = keyText;
  const TempDir tmp;
  const std::string base = tmp.path().string();
  RuleGuard rule(base, key);
  ASSERT_TRUE(rule.added()) << "auditctl refused the rule";

  auto tailer = NewTailer(kAuditLog);
  std::jthread tailing([&] { (void)tailer->Run(); });
  Timer timer;
  ASSERT_TRUE(timer.Start());
  auto parser = NewLogParser(base, {key}, tailer->Lines(), timer);
  std::stop_source stop;
  std::jthread assembling([&] { parser->Run(stop.get_token()); });
  struct Stopper {
    Tailer& tailer;
    std::stop_source& stop;
    ~Stopper() {
      stop.request_stop();
      tailer.Close();
    }
  } stopper{*tailer, stop};

  // The tailer starts at the end of the log: repeat the mkdir under fresh
  // names until one comes out (the first may precede the tailer's opening,
  // and on a busy machine one may come out after the next is made).
  const auto deadline = std::chrono::steady_clock::now() + penbox::testing::kHang;
  std::optional<AuditEvent> got;
  std::set<std::string> made;
  for (int i = 0; !got && std::chrono::steady_clock::now() < deadline; ++i) {
    const std::string name = base + "/site" + std::to_string(i);
    ASSERT_EQ(::mkdir(name.c_str(), 0755), 0);
    made.insert(name);
    while (auto batch = parser->Events().Pop({}, std::chrono::steady_clock::now() + 500ms)) {
      for (auto& ev : *batch) {
        if (std::ranges::any_of(ev.PathEvents, [&](const auto& p) { return made.contains(p.Name); })) {
          got = std::move(ev);
          break;
        }
      }
      if (got) break;
    }
  }
  ASSERT_TRUE(got) << "no event for a mkdir under " << base;
  EXPECT_EQ(got->Key, key);
  EXPECT_EQ(got->SysCall, "mkdir");
  EXPECT_EQ(got->items, 0);
  EXPECT_EQ(got->CWD, fs::current_path().string());
  ASSERT_EQ(got->PathEvents.size(), 1U);
  EXPECT_EQ(got->PathEvents[0].NameType, "CREATE");
  EXPECT_EQ(got->PathEvents[0].Mode, "040");
}

}  // namespace
}  // namespace penbox::watcher
