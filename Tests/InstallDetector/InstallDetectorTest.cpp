// The install detector as a browser meets it: loaded with dlopen, its entry points looked up by name, the plug-in
// function table handed over at the sizes a browser gives.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>

#include "InstallDetector/NpapiSubset.h"
#include "Tests/Support/TestSupport.h"

namespace {

// Loads the plug-in anew for each test and looks its functions up by name. RTLD_LOCAL keeps its
// symbols out of the global scope, so the tests reach them through the handle alone, and RTLD_NOW
// makes an unresolved symbol fail at loading rather than at the first call.
class InstallDetector : public ::testing::Test {
protected:
    void SetUp() override {
        handle_ = dlopen(TestSupport::RuntimeProgram("Qor-InstallDetector.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
    }
    void TearDown() override {
        // GoogleTest runs TearDown even after a fatal failure in SetUp, so the handle can be null
        // here.
        if (handle_ != nullptr) dlclose(handle_);
    }
    template <typename F>
    F entry(const char* name) {
        void* symbol = dlsym(handle_, name);
        // An ASSERT would not compile in a function that returns a value, so a missing symbol is
        // reported by name and null is returned.
        EXPECT_NE(symbol, nullptr) << name;
        return reinterpret_cast<F>(symbol);
    }
    void* handle_ = nullptr;
};

}  // namespace

TEST_F(InstallDetector, FillsOnlyATableThatReachesTheSetValueEntry) {
    auto getEntryPoints = entry<NPError (*)(NPPluginFuncs*)>("NP_GetEntryPoints");
    EXPECT_EQ(getEntryPoints(nullptr), NPERR_INVALID_FUNCTABLE_ERROR);
    // 119 and 120 lie on both sides of the limit: two 16-bit fields padded to 8 bytes and 14
    // pointers of 8 bytes end at 120, just behind setvalue.
    for (uint16_t size : {0, 8, 119, 120, 200}) {
        SCOPED_TRACE(size);
        // A browser's table, larger than the part the detector knows, filled with a marker.
        unsigned char table[256];
        // The marker makes a stray write show up, as the table is compared with a copy afterwards.
        memset(table, 0xA5, sizeof(table));
        auto* funcs = reinterpret_cast<NPPluginFuncs*>(table);
        funcs->size = size;
        // Copied after the size is set, so the comparisons also notice a change to the size field.
        unsigned char before[256];
        memcpy(before, table, sizeof(table));
        const NPError result = getEntryPoints(funcs);
        if (size < 120) {
            EXPECT_EQ(result, NPERR_INVALID_FUNCTABLE_ERROR);
            // A table that is too short must be refused as a whole, not filled up to its size.
            EXPECT_EQ(memcmp(table, before, sizeof(table)), 0);
            continue;
        }
        EXPECT_EQ(result, NPERR_NO_ERROR);
        // The size, the version, the entry between URL notify and get value and everything past set value stay.
        EXPECT_EQ(memcmp(table, before, 4), 0);
        EXPECT_EQ(memcmp(table + offsetof(NPPluginFuncs, javaClass), before + offsetof(NPPluginFuncs, javaClass), 8), 0);
        EXPECT_EQ(memcmp(table + 120, before + 120, sizeof(table) - 120), 0);
        // The calls go through the filled table, as a browser makes them, and pass null instances,
        // which the entries have to accept.
        EXPECT_EQ(funcs->newp(nullptr, nullptr, 1, 0, nullptr, nullptr, nullptr), NPERR_NO_ERROR);
        EXPECT_EQ(funcs->destroy(nullptr, nullptr), NPERR_NO_ERROR);
        EXPECT_EQ(funcs->setwindow(nullptr, nullptr), NPERR_NO_ERROR);
        // Starts with a value other than NP_ASFILEONLY, so the check below shows that newstream
        // stored its own.
        uint16_t type = 1;
        EXPECT_EQ(funcs->newstream(nullptr, nullptr, nullptr, 0, &type), NPERR_NO_ERROR);
        EXPECT_EQ(type, NP_ASFILEONLY);
        EXPECT_EQ(funcs->destroystream(nullptr, nullptr, 0), NPERR_NO_ERROR);
        funcs->asfile(nullptr, nullptr, "/tmp/x");
        EXPECT_EQ(funcs->writeready(nullptr, nullptr), 0);
        char data[4] = {};
        EXPECT_EQ(funcs->write(nullptr, nullptr, 0, 4, data), 0);
        funcs->print(nullptr, nullptr);
        EXPECT_EQ(funcs->event(nullptr, nullptr), 0);
        funcs->urlnotify(nullptr, "https://example.org", 0, nullptr);
        void* value = nullptr;
        EXPECT_EQ(funcs->getvalue(nullptr, 1, &value), NPERR_GENERIC_ERROR);
        EXPECT_EQ(funcs->setvalue(nullptr, 1, &value), NPERR_GENERIC_ERROR);
        // The table must hold the very functions that the library exports under these names.
        EXPECT_EQ(funcs->newp, entry<void*>("NPP_New"));
        EXPECT_EQ(funcs->setvalue, entry<void*>("NPP_SetValue"));
    }
}

TEST_F(InstallDetector, InitializesShutsDownAndTellsBrowsersItsTypeAndName) {
    EXPECT_EQ(entry<NPError (*)(NPNetscapeFuncs*)>("NP_Initialize")(nullptr), NPERR_NO_ERROR);
    entry<void (*)()>("NP_Shutdown")();
    EXPECT_STREQ(entry<const char* (*)()>("NP_GetMIMEDescription")(),
                 "application/x-tervalonix-orvanta-installed::Tervalonix Orvanta installation");
    auto getValue = entry<NPError (*)(void*, NPPVariable, void*)>("NP_GetValue");
    const char* text = nullptr;
    EXPECT_EQ(getValue(nullptr, NPPVpluginNameString, &text), NPERR_NO_ERROR);
    EXPECT_STREQ(text, "Tervalonix Install Detector");
    EXPECT_EQ(getValue(nullptr, NPPVpluginDescriptionString, &text), NPERR_NO_ERROR);
    // 99 stands for a variable the plug-in does not know, which has to give an error.
    EXPECT_EQ(getValue(nullptr, 99, &text), NPERR_GENERIC_ERROR);
    // Nothing but the plug-in interface is exported.
    const TestSupport::RunResult symbols =
        TestSupport::RunProgram({"/usr/bin/nm", "-D", "--defined-only", TestSupport::RuntimeProgram("Qor-InstallDetector.so")});
    // nm marks exported functions with " T " and puts the name last, so the text after the last
    // space is the symbol.
    for (const std::string& line : TestSupport::LinesContaining(symbols.out, " T ")) {
        const std::string name = line.substr(line.rfind(' ') + 1);
        EXPECT_TRUE(name.starts_with("NP_") || name.starts_with("NPP_")) << name;
    }
}
