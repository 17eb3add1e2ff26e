// The drop-in's EGL configs against Mesa's EGL as the judge: one probe program (EglConfigProbe) chooses configs for
// the same attribute lists on Mesa (its surfaceless platform) and through the drop-in libEGL.so.1. Mesa offers more
// formats; among the configs the drop-in also offers (the same red, green, blue, alpha, depth, stencil and samples)
// Mesa chooses the same ones, in the same order, and refuses the same lists with the same errors.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "Tests/Opengl/PgaRendererRig.h"
#include "Tests/Support/TestSupport.h"

namespace {

std::string Probe(const std::map<std::string, std::string>& environment) {
    TestSupport::SpawnOptions options;
    options.environment = environment;
    const auto run = TestSupport::RunProgram({TestSupport::TestProgram("EglConfigProbe")}, options);
    EXPECT_EQ(run.status, 0) << run.err;
    return run.out;
}

// "<key>: <words>" lines as key to words.
std::map<std::string, std::vector<std::string>> Lines(const std::string& text) {
    std::map<std::string, std::vector<std::string>> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const size_t colon = line.find(": ");
        const size_t end = colon != std::string::npos ? colon : line.size() - 1;
        std::istringstream words(line.substr(std::min(end + 1, line.size())));
        std::vector<std::string>& list = lines[line.substr(0, end)];
        for (std::string word; words >> word;) list.push_back(word);
    }
    return lines;
}

TEST(EglConfigTest, DropInChoosesAndSortsAsMesaDoes) {
    testing::internal::CaptureStdout();
    const bool started = PgaRendererRig::Start();
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(started);
    const auto mesa = Lines(Probe({{"EGL_PLATFORM", "surfaceless"}}));
    const auto dropIn = Lines(Probe({{"LD_LIBRARY_PATH", QOR_TEST_DROPIN_DIR}}));

    // The usual list of a desktop driver: RGBA8888 and RGB565, without depth, with depth 16, 24, and 24 and
    // stencil 8, each once.
    const std::vector<std::string>& offered = dropIn.at("offered");
    const std::set<std::string> configs(offered.begin(), offered.end());
    EXPECT_EQ(configs, std::set<std::string>({"8/8/8/8:0:0:0", "8/8/8/8:16:0:0", "8/8/8/8:24:0:0", "8/8/8/8:24:8:0",
                                              "5/6/5/0:0:0:0", "5/6/5/0:16:0:0", "5/6/5/0:24:0:0", "5/6/5/0:24:8:0"}));
    EXPECT_EQ(offered.size(), configs.size());
    for (const std::string& config : configs)
        EXPECT_NE(std::find(mesa.at("offered").begin(), mesa.at("offered").end(), config), mesa.at("offered").end())
            << config << " is not among Mesa's configs: the comparison would not see it";

    int lists = 0;
    for (const auto& [key, chosen] : dropIn) {
        if (key.rfind("chose ", 0) != 0) continue;
        ++lists;
        ASSERT_EQ(mesa.count(key), 1u) << key;
        std::vector<std::string> judged;
        for (const std::string& word : mesa.at(key))
            if (word == "error" || word.rfind("0x", 0) == 0 || configs.count(word) != 0) judged.push_back(word);
        EXPECT_EQ(chosen, judged) << key;
    }
    EXPECT_EQ(lists, 16);
    EXPECT_EQ(dropIn.at("chose 8 bits, no alpha, depth 24, no stencil").front(), "8/8/8/8:24:0:0");

    // Counted without an array, handed out as far as the array has room, refused without a place for the count.
    const std::vector<std::string>& all = dropIn.at("chose nothing");
    EXPECT_EQ(dropIn.at("counted"), std::vector<std::string>({std::to_string(all.size())}));
    EXPECT_EQ(dropIn.at("first two"), std::vector<std::string>(all.begin(), all.begin() + 2));
    EXPECT_EQ(dropIn.at("without a count"), mesa.at("without a count"));
    EXPECT_EQ(dropIn.at("an attribute EGL has not"), mesa.at("an attribute EGL has not"));
    // A swap leaves the colour buffer undefined: EGL_BUFFER_DESTROYED, 0x3095 in the EGL headers programs use.
    EXPECT_EQ(mesa.at("swap behaviour"), std::vector<std::string>({"0x3095"}));
    EXPECT_EQ(dropIn.at("swap behaviour"), mesa.at("swap behaviour"));
}

}  // namespace
