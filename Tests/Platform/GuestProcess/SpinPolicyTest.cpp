#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "Platform/GuestProcess/SpinPolicy.h"
#include "Platform/GuestProcess/StubInterface.h"

namespace {

constexpr uint64_t kFull = 1000;

// Waits of one waiter, each with what its spin saw (true: the post came within it); the spins Next gave before each.
std::vector<uint64_t> SpinsFor(const std::vector<bool>& found) {
    SpinBudget budget;
    std::vector<uint64_t> spins;
    for (bool post : found) {
        const uint64_t spin = budget.Next(kFull);
        spins.push_back(spin);
        budget.Record(spin, spin != 0 && post);
    }
    return spins;
}

std::vector<bool> Repeat(bool value, size_t count) { return std::vector<bool>(count, value); }

template <typename... Parts>
std::vector<bool> Join(const Parts&... parts) {
    std::vector<bool> joined;
    (joined.insert(joined.end(), parts.begin(), parts.end()), ...);
    return joined;
}

// The exit status of a child that runs check with only the first of this process's cores.
int OnOneCore(bool (*check)()) {
    const pid_t child = fork();
    if (child == 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(sched_getcpu(), &set);
        _exit(sched_setaffinity(0, sizeof(set), &set) == 0 && check() ? 0 : 1);
    }
    int status = -1;
    waitpid(child, &status, 0);
    return status;
}

}  // namespace

TEST(SpinBudget, SpinsInFullWhileSpinsFindThePostAndBacksOffFromRunsOfMisses) {
    // A tight call loop: every spin pays.
    EXPECT_EQ(SpinsFor(Repeat(true, 50)), std::vector<uint64_t>(50, kFull));

    // Misses between hits (a call now and then that sleeps in the guest kernel) never stop the spinning.
    std::vector<bool> mixed;
    for (int i = 0; i < 20; ++i) mixed = Join(mixed, Repeat(false, 3), Repeat(true, 1));
    EXPECT_EQ(SpinsFor(mixed), std::vector<uint64_t>(mixed.size(), kFull));

    // Four misses in a row: eight waits without a spin, then a try; a second run of misses skips sixteen.
    std::vector<uint64_t> expected = std::vector<uint64_t>(4, kFull);
    expected.insert(expected.end(), 8, 0);
    expected.insert(expected.end(), 4, kFull);
    expected.insert(expected.end(), 16, 0);
    expected.insert(expected.end(), 1, kFull);
    EXPECT_EQ(SpinsFor(Repeat(false, expected.size())), expected);

    // A spin that pays starts the back-off afresh: the next run of misses skips eight waits again.
    const std::vector<bool> recovered = Join(Repeat(false, 12), Repeat(false, 4), Repeat(false, 16),
                                             Repeat(true, 1), Repeat(false, 4), Repeat(false, 9));
    const std::vector<uint64_t> spins = SpinsFor(recovered);
    EXPECT_EQ(spins[32], kFull);
    EXPECT_EQ(std::vector<uint64_t>(spins.begin() + 33, spins.begin() + 37), std::vector<uint64_t>(4, kFull));
    EXPECT_EQ(std::vector<uint64_t>(spins.begin() + 37, spins.begin() + 45), std::vector<uint64_t>(8, 0));
    EXPECT_EQ(spins[45], kFull);
}

TEST(SpinBudget, BacksOffNoLongerThanItsLimit) {
    SpinBudget budget;
    uint64_t longestSkip = 0, skip = 0;
    for (int i = 0; i < 100000; ++i) {
        const uint64_t spin = budget.Next(kFull);
        skip = spin == 0 ? skip + 1 : 0;
        longestSkip = std::max(longestSkip, skip);
        budget.Record(spin, false);
    }
    EXPECT_EQ(longestSkip, 1024u);
}

TEST(SpinForPost, EndsWithThePostOrWhenItsTimeRunsOut) {
    using StubInterface::SpinForPost;
    // Longer than any wait below may take, unless the spin misses what ends it.
    const uint64_t hangLimit = SpinPolicy::TicksPerMicrosecond() * 60000000;
    uint32_t word = StubInterface::kIdle;
    std::thread poster([&word] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        __atomic_store_n(&word, StubInterface::kPosted, __ATOMIC_RELEASE);
    });
    EXPECT_TRUE(SpinForPost(&word, hangLimit));
    poster.join();

    // Nothing posts: the spin ends after its ticks.
    word = StubInterface::kIdle;
    uint64_t start = StubInterface::ReadTicks();
    EXPECT_FALSE(SpinForPost(&word, 100000));
    EXPECT_GE(StubInterface::ReadTicks() - start, 100000u);

    // The process monitor's bump for a process that has ended ends the spin at once, as no post.
    word = StubInterface::kBumped;
    start = StubInterface::ReadTicks();
    EXPECT_FALSE(SpinForPost(&word, hangLimit));
    EXPECT_LT(StubInterface::ReadTicks() - start, hangLimit);
}

TEST(SpinPolicy, HandOffsSpinOnlyWithTwoCoresOrMore) {
    EXPECT_EQ(OnOneCore([] { return !SpinPolicy::Enabled() && SpinPolicy::ServiceTicks() == 0 &&
                                    SpinPolicy::GuestTicks() == 0; }),
              0);
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
    if (CPU_COUNT(&set) < 2) GTEST_SKIP() << "this process may run on one core only";
    EXPECT_TRUE(SpinPolicy::Enabled());
    EXPECT_GT(SpinPolicy::GuestTicks(), 0u);
    EXPECT_GT(SpinPolicy::ServiceTicks(), SpinPolicy::GuestTicks());
}
