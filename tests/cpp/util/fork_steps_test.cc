// The steps that layers above util add to the fork handlers: each prepared once, whether added at load
// or after the handlers were installed, and each run around every fork in its place, however often it
// was added.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>

#include "forked_child.h"
#include "krosdk/util/fork.h"

namespace cppsdk = halvo::vek::cppsdk;

namespace vek_test {
namespace {

constexpr auto kChildTimeout = std::chrono::seconds(30);

// What the fork steps did, kept without allocating: they also run inside fork().
constexpr int kTraceSize = 64;
char trace[kTraceSize];
std::atomic<int> trace_length{0};

void note(char step) {
  const int at = trace_length.fetch_add(1);
  if (at < kTraceSize) trace[at] = step;
}

std::string traced() { return std::string(trace, static_cast<size_t>(std::min(trace_length.load(), kTraceSize))); }

std::atomic<int> load_prepares{0};

// Added at load, as the SDK's layers add theirs, and twice: the second changes nothing.
const cppsdk::ForkSteps kAtLoad = {
    [] { ++load_prepares; }, [] { note('L'); }, [] { note('l'); }, [] { note('z'); }};
const bool added_at_load = cppsdk::add_fork_steps(kAtLoad) && cppsdk::add_fork_steps(kAtLoad);

TEST(ForkStepsTest, StepsAddedAtLoadArePreparedOnceWhenTheHandlersAreInstalled) {
  ASSERT_TRUE(added_at_load);
  cppsdk::fork_generation();
  EXPECT_EQ(load_prepares.load(), 1);
  cppsdk::fork_generation();
  EXPECT_EQ(load_prepares.load(), 1);
}

TEST(ForkStepsTest, StepsAddedLaterArePreparedAtOnceAndOnlyOnce) {
  cppsdk::fork_generation();
  static std::atomic<int> prepares{0};
  const cppsdk::ForkSteps late = {[] { ++prepares; }, nullptr, nullptr, nullptr};
  ASSERT_TRUE(cppsdk::add_fork_steps(late));
  EXPECT_EQ(prepares.load(), 1);
  ASSERT_TRUE(cppsdk::add_fork_steps(late));
  EXPECT_EQ(prepares.load(), 1);
}

// Before a fork in the order added, after it in the reverse order, once each however often added.
TEST(ForkStepsTest, StepsRunAroundEveryForkInTheirOrder) {
  cppsdk::fork_generation();
  const cppsdk::ForkSteps a = {nullptr, [] { note('A'); }, [] { note('a'); }, [] { note('x'); }};
  const cppsdk::ForkSteps b = {nullptr, [] { note('B'); }, [] { note('b'); }, [] { note('y'); }};
  ASSERT_TRUE(cppsdk::add_fork_steps(a));
  ASSERT_TRUE(cppsdk::add_fork_steps(b));
  ASSERT_TRUE(cppsdk::add_fork_steps(a));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    trace_length = 0;
    const pid_t child = fork_child([] { return traced() == "LAByxz" ? 0 : 1; });
    EXPECT_EQ(traced(), "LABbal");
    EXPECT_EQ(failed_children(wait_for_children({child}, kChildTimeout)), "");
  }
}

}  // namespace
}  // namespace vek_test
