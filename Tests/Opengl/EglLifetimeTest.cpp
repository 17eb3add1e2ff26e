// The renderer's EGL object lifetimes with eight connections at once (the guest program EglGuest): objects shared
// between connections by id, destroyed while current elsewhere, connections closing under others' feet.

#include <gtest/gtest.h>

#include "PgaRendererRig.h"
#include "TestSupport.h"

namespace {

class EglLifetimeTest : public testing::TestWithParam<const char*> {};

TEST_P(EglLifetimeTest, EightConnections) {
    ASSERT_TRUE(PgaRendererRig::Start());
    const auto run = TestSupport::RunProgram({TestSupport::TestProgram("EglGuest"), "lifetime", GetParam()});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("ok\n"), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Cases, EglLifetimeTest, testing::Values("borrow", "exclusive", "storm"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
