#include "floods.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "support/log_capture.hpp"

namespace penbox {
namespace {

using namespace std::chrono_literals;
using penbox::testing::ProgramLog;

std::vector<penbox::testing::Record> floodRecords(off_t mark) {
  std::vector<penbox::testing::Record> out;
  for (auto& r : ProgramLog().Records(mark)) {
    if (r.msg() == kFloodRecord) out.push_back(std::move(r));
  }
  return out;
}

// A minute whose events pass the threshold ends in one record naming the
// callers with the most events, by name where the user database has one;
// a minute below it, or a later quiet one, in none.
TEST(FloodWatch, AMinutePastTheThresholdNamesItsTopCallers) {
  ManualClock clock;
  FloodWatch floods(100, clock);
  const auto mark = ProgramLog().Mark();
  // Below the threshold: no record, whenever the window ends.
  for (int i = 0; i < 99; ++i) floods.Count("23456");
  clock.Advance(kFloodWindow);
  floods.Flush();
  EXPECT_TRUE(floodRecords(mark).empty());

  // Seven callers; root (named by the user database), a uid without a name,
  // and one whose uid was not logged among them.
  const std::vector<std::pair<std::string, int>> calls = {
      {"23456", 120}, {"0", 40}, {"", 30}, {"23457", 20}, {"23458", 10}, {"23459", 5}, {"23460", 5}};
  for (const auto& [uid, n] : calls) {
    for (int i = 0; i < n; ++i) floods.Count(uid);
  }
  clock.Advance(kFloodWindow - 1ms);
  floods.Flush();
  EXPECT_TRUE(floodRecords(mark).empty()) << "the minute is not over";
  clock.Advance(1ms);
  // The next event ends the window first, without a flush.
  floods.Count("23456");
  auto records = floodRecords(mark);
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].get("events"), "230");
  EXPECT_EQ(records[0].get("threshold"), "100");
  EXPECT_EQ(records[0].get("callers"), "[23456:120 root:40 unknown:30 23457:20 23458:10]");

  // The new window holds one event; its end brings nothing.
  clock.Advance(kFloodWindow);
  floods.Flush();
  EXPECT_EQ(floodRecords(mark).size(), 1U);
  // A stop ends the window under way.
  for (int i = 0; i < 100; ++i) floods.Count("23458");
  floods.Flush(true);
  records = floodRecords(mark);
  ASSERT_EQ(records.size(), 2U);
  EXPECT_EQ(records[1].get("callers"), "[23458:100]");
}

// However many callers a window has, the table keeps a bounded number; the
// others count in the total.
TEST(FloodWatch, CallersBeyondTheTableCountInTheTotalOnly) {
  ManualClock clock;
  FloodWatch floods(1, clock);
  const auto mark = ProgramLog().Mark();
  for (std::size_t uid = 0; uid < kMaxFloodCallers + 500; ++uid) floods.Count(std::to_string(100000 + uid));
  for (int i = 0; i < 3; ++i) floods.Count(std::to_string(100000 + kMaxFloodCallers + 10));  // not in the table
  floods.Count("100007");
  floods.Flush(true);
  const auto records = floodRecords(mark);
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].get("events"), std::to_string(kMaxFloodCallers + 504));
  EXPECT_EQ(records[0].get("callers"), "[100007:2 100000:1 100001:1 100002:1 100003:1]");
}

}  // namespace
}  // namespace penbox
