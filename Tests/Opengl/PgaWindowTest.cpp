// The GL view's window glue on a real X server (Xvfb), judged by the server's own answers (XGetGeometry,
// XGetWindowAttributes, XQueryTree, XFetchName on a connection of the test's own): views made without a parent sit
// in windows of their own, each cascaded from the last and never shown; a moved view is hidden in its new parent;
// a view is refused to any thread but the main thread.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QGuiApplication>
#include <X11/Xlib.h>

#include <thread>

#include "Opengl/Host/Linux/PgaWindow.h"
#include "Opengl/Host/PgaEgl.h"
#include "Opengl/Host/PgaEglPlatform.h"

namespace {

class PgaWindowTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "PgaWindowTest";
        static char* argv[] = {name, nullptr};
        application_ = new QGuiApplication(argc, argv);
        ASSERT_EQ(pga_eglInitialize(pga_eglGetDisplay(EGL_DEFAULT_DISPLAY), nullptr, nullptr), EGL_TRUE);
        ASSERT_NE(gPgaDefaultDisplay.nativeDisplay, nullptr) << "no X11 display for the renderer";
    }
    void SetUp() override { ASSERT_NE(x11_, nullptr); }
    void TearDown() override { XCloseDisplay(x11_); }

    struct Place {
        int x, y;
        unsigned width, height;
    };
    Place Geometry(Window window) {
        Window root = 0;
        Place place {};
        unsigned border = 0, depth = 0;
        XGetGeometry(x11_, window, &root, &place.x, &place.y, &place.width, &place.height, &border, &depth);
        return place;
    }
    bool Mapped(Window window) {
        XWindowAttributes attributes {};
        XGetWindowAttributes(x11_, window, &attributes);
        return attributes.map_state != IsUnmapped;
    }
    Window Parent(Window window) {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        XQueryTree(x11_, window, &root, &parent, &children, &count);
        if (children != nullptr) XFree(children);
        return parent;
    }
    std::string Title(Window window) {
        char* name = nullptr;
        XFetchName(x11_, window, &name);
        const std::string title = name != nullptr ? name : "";
        if (name != nullptr) XFree(name);
        return title;
    }

    static QGuiApplication* application_;
    Display* x11_ = XOpenDisplay(nullptr);
};

QGuiApplication* PgaWindowTest::application_ = nullptr;

}  // namespace

TEST_F(PgaWindowTest, ViewsWithoutParentCascadeInHiddenWindowsOfTheirOwn) {
    PgaX11View* first = PgaWindowCreate(0, "first view", 0, 0, 48, 32);
    PgaX11View* second = PgaWindowCreate(0, "second view", 0, 0, 48, 32);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    const Window firstWindow = first->window(), secondWindow = second->window();
    EXPECT_NE(firstWindow, secondWindow);
    EXPECT_EQ(Title(firstWindow), "first view");
    EXPECT_EQ(Title(secondWindow), "second view");
    EXPECT_EQ(Parent(PgaWindowNativeId(first)), firstWindow);
    EXPECT_FALSE(Mapped(firstWindow));
    EXPECT_FALSE(Mapped(secondWindow));
    const Place a = Geometry(firstWindow), b = Geometry(secondWindow);
    EXPECT_EQ(b.x - a.x, 20);
    EXPECT_EQ(b.y - a.y, 20);
    EXPECT_EQ(b.width, 48u);
    EXPECT_EQ(b.height, 32u);
    EXPECT_EQ(PgaWindowGetWidth(second), 48);
    EXPECT_EQ(PgaWindowGetHeight(second), 32);
}

TEST_F(PgaWindowTest, NullViewMeasuresNothing) {
    EXPECT_EQ(PgaWindowGetWidth(nullptr), 0);
    EXPECT_EQ(PgaWindowGetHeight(nullptr), 0);
    EXPECT_EQ(PgaWindowNativeId(nullptr), 0u);
}

TEST_F(PgaWindowTest, ReparentedViewIsHiddenInItsNewParentAtTheOrigin) {
    PgaX11View* view = PgaWindowCreate(0, "moved view", 0, 0, 40, 30);
    PgaX11View* holder = PgaWindowCreate(0, "new home", 0, 0, 100, 80);
    ASSERT_NE(view, nullptr);
    ASSERT_NE(holder, nullptr);
    const Window parent = PgaWindowNativeId(holder);
    const Window moved = PgaWindowNativeId(view);
    EXPECT_TRUE(Mapped(moved));  // shown in the window it was made in (which itself is not)
    PgaWindowReparent(view, parent, 7, 5);
    EXPECT_EQ(Parent(moved), parent);
    EXPECT_FALSE(Mapped(moved));
    EXPECT_TRUE(view->isHidden());
    EXPECT_EQ(view->window(), parent);
    const Place place = Geometry(moved);
    EXPECT_EQ(place.x, 7);
    EXPECT_EQ(place.y, 5);
    EXPECT_EQ(view->frame(), QRect(7, 5, 40, 30));
}

// Each of the view's methods, called from another thread, stops the program with the line.
TEST_F(PgaWindowTest, ViewRefusesOtherThreads) {
    PgaX11View* view = PgaWindowCreate(0, "main thread only", 0, 0, 16, 16);
    ASSERT_NE(view, nullptr);
    const std::pair<const char*, std::function<void()>> methods[] = {
        {"window", [view] { view->window(); }},
        {"frame", [view] { view->frame(); }},
        {"setFrame", [view] { view->setFrame(QRect(0, 0, 8, 8)); }},
        {"setHidden", [view] { view->setHidden(true); }},
        {"isHidden", [view] { view->isHidden(); }},
    };
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    for (const auto& [name, call] : methods) {
        SCOPED_TRACE(name);
        // The log line goes to standard output: the dying child sends it where the death test reads.
        EXPECT_DEATH(
            {
                dup2(2, 1);
                std::thread(call).join();
            },
            std::string("PgaWindowLinux: ") + name + ": UI operation on non-UI thread");
    }
    // And on the main thread it answers.
    EXPECT_FALSE(view->isHidden());
}
