/*
 * Checks a limiter that writes a fixed number of like log records per minute and sums up the rest
 * in one record. The tests write through the limiter, move a manual clock by hand and read back
 * what the log capture received. The summary comes out in one of two ways: ahead of the first
 * record after the minute ended, or from a flush call that takes no limiter and so reaches them
 * through state they share.
 */
#include "base/ratelimit.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.hpp"

namespace penbox {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

constexpr const char* kSummary = "log records left out (rate limit)";

TEST(RateLimit, FirstRecordsOfAMinuteThenOneSummaryWithTheNumberLeftOut) {
  LogCapture logs;
  ManualClock clock;
  log::RateLimit limit(log::Level::Warn, "noisy", clock, 3);
  for (int i = 0; i < 10; ++i) limit.Write({{"i", i}});
  EXPECT_EQ(logs.WithMsg("noisy").size(), 3U);
  EXPECT_TRUE(logs.WithMsg(kSummary).empty()) << "the summary waits for the minute to end";

  // The minute runs from its first record: at 59 s record 10 still falls into it and is left out,
  // which makes 7 + 1 = 8, and one second later it is over.
  clock.Advance(59s);
  limit.Write({{"i", 10}});
  EXPECT_EQ(logs.WithMsg("noisy").size(), 3U);

  clock.Advance(1s);
  for (int i = 11; i < 20; ++i) limit.Write({{"i", i}});
  const auto records = logs.Records();
  ASSERT_EQ(records.size(), 3U + 1U + 3U);
  const std::vector<std::pair<std::string, std::string>> summary{
      {"record", "noisy"}, {"left_out", "8"}, {"per_minute", "3"}};
  EXPECT_TRUE(records[3].Is(log::Level::Warn, kSummary, summary)) << records[3].line;
  EXPECT_EQ(records[4].get("i"), "11") << "the new minute's first record follows its summary";

  // A quiet minute writes no summary; the next one starts afresh.
  clock.Advance(60s);
  limit.Write({{"i", 20}});
  clock.Advance(60s);
  limit.Write({{"i", 21}});
  // The second summary belongs to records 11 to 19, of which 3 were written and 6 left out; record
  // 20 brought it out. Record 21 brings none, as nothing was left out in the minute of record 20.
  EXPECT_EQ(logs.WithMsg(kSummary).size(), 2U);
  EXPECT_EQ(logs.WithMsg(kSummary).back().get("left_out"), "6");
  EXPECT_EQ(logs.WithMsg("noisy").back().get("i"), "21");
}

TEST(RateLimit, FlushWritesTheSummaryOfAnEndedBurstWithoutALaterRecord) {
  LogCapture logs;
  ManualClock clock;
  log::RateLimit limit(log::Level::Warn, "noisy", clock, 2);
  // The count is shared by the whole process and other tests add to it, so only the difference
  // says anything: 7 records less 2 written is 5.
  const std::uint64_t leftOutBefore = log::RecordsLeftOut();
  for (int i = 0; i < 7; ++i) limit.Write({{"i", i}});
  EXPECT_EQ(log::RecordsLeftOut() - leftOutBefore, 5U);

  log::FlushRateLimits();
  EXPECT_TRUE(logs.WithMsg(kSummary).empty()) << "the burst's minute is not over";
  clock.Advance(60s);
  log::FlushRateLimits();
  ASSERT_EQ(logs.WithMsg(kSummary).size(), 1U);
  EXPECT_EQ(logs.WithMsg(kSummary)[0].get("left_out"), "5");
  log::FlushRateLimits();
  EXPECT_EQ(logs.WithMsg(kSummary).size(), 1U) << "a summary is written once";

  // The next record opens a minute of its own, with a full budget and no
  // second summary.
  for (int i = 0; i < 2; ++i) limit.Write({{"i", 100 + i}});
  EXPECT_EQ(logs.WithMsg("noisy").size(), 4U);
  EXPECT_EQ(logs.WithMsg(kSummary).size(), 1U);

  // At the stop the minute under way is summed up too.
  limit.Write({{"i", 200}});
  // The argument sums up a minute that has not ended. Records 100 and 101 used its budget of 2, so
  // record 200 is the one left out.
  log::FlushRateLimits(true);
  ASSERT_EQ(logs.WithMsg(kSummary).size(), 2U);
  EXPECT_EQ(logs.WithMsg(kSummary)[1].get("left_out"), "1");
}

TEST(RateLimit, EachNamedSubjectHasItsOwnBudget) {
  LogCapture logs;
  ManualClock clock;
  log::RateLimit limit(log::Level::Info, "impact", clock, 2);
  const std::vector<std::string> loud{"web1"};
  const std::vector<std::string> quiet{"web2"};
  const std::vector<std::string> both{"web1", "web2"};
  for (int i = 0; i < 50; ++i) limit.Write({{"who", "web1"}}, loud);
  // Another user's records still get out after one user spent its budget;
  // a record naming both is written while one of them has budget left.
  limit.Write({{"who", "web2"}}, quiet);
  // The first of these goes out on web2's second and last place and uses it up. By the second,
  // both names have spent their budget, so it is left out.
  limit.Write({{"who", "both"}}, both);
  limit.Write({{"who", "both"}}, both);
  std::vector<std::string> written;
  for (const auto& r : logs.WithMsg("impact")) written.push_back(r.get("who"));
  EXPECT_EQ(written, (std::vector<std::string>{"web1", "web1", "web2", "both"}));
}

TEST(RateLimit, SubjectsBeyondTheTableAreLeftOut) {
  LogCapture logs;
  ManualClock clock;
  log::RateLimit limit(log::Level::Info, "impact", clock, 1);
  // Each subject is new and has a budget of 1, so a record can be refused only because the table
  // is full: the last 10 get no place in it.
  for (std::size_t i = 0; i < log::kMaxRateSubjects + 10; ++i) {
    limit.Write({}, std::vector<std::string>{"u" + std::to_string(i)});
  }
  EXPECT_EQ(logs.WithMsg("impact").size(), log::kMaxRateSubjects);
}

TEST(RateLimit, ALevelNotWrittenCountsNothing) {
  LogCapture logs(log::Level::Info);
  ManualClock clock;
  log::RateLimit limit(log::Level::Debug, "chatty", clock, 1);
  for (int i = 0; i < 5; ++i) limit.Write({});
  clock.Advance(60s);
  // Had the five records before been counted, 4 of them would be left out by now and this write, a
  // minute later, would owe a summary.
  limit.Write({});
  EXPECT_TRUE(logs.Records().empty());
}

}  // namespace
}  // namespace penbox
