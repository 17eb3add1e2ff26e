// The game-pad reader against SDL virtual joysticks: what reaches its sink (the input mapper's three dispatch
// calls) for pads coming and going and for their axes, buttons and hat, with the pad ids it hands out.

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <QCoreApplication>

#include "Frontend/Console/GamePad.h"

namespace {

// Turns each sink call into one line of text, in call order, so a test can compare whole sequences
// of events as plain strings.
class Recorder : public GamePadSink {
public:
    void dispatchGamePadAttached(int padId, int vendor, int product) override {
        char text[64];
        // The ids are padded to four hex digits, so 0x045e reads "045e".
        snprintf(text, sizeof(text), "attach %d %04x:%04x", padId, vendor, product);
        events.push_back(text);
    }
    void dispatchGamePadDetached(int padId) override { events.push_back("detach " + std::to_string(padId)); }
    void dispatchGamePadUpdate(int padId, const INPUT_MAPPER_GAMEPAD& s) override {
        char text[128];
        // Axes and hat print as signed decimals, so a centred hat shows as -1; the buttons print
        // as an unpadded hex bit mask.
        snprintf(text, sizeof(text), "update %d %d %d %d %d %d %d hat %d buttons %x", padId, s.X, s.Y, s.Z, s.Rx, s.Ry,
                 s.Rz, s.Hat, s.Buttons);
        events.push_back(text);
    }
    // Hands out the events and leaves the list empty, so each call returns only what came since
    // the one before.
    std::vector<std::string> take() { return std::exchange(events, {}); }
    std::vector<std::string> events;
};

// A virtual pad: six axes, 40 buttons (more than the raw state holds), a hat.
SDL_Joystick* AddPad(int vendor, int product, int axes = 6, int buttons = 40) {
    SDL_VirtualJoystickDesc desc {};
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.naxes = static_cast<Uint16>(axes);
    desc.nbuttons = static_cast<Uint16>(buttons);
    desc.nhats = 1;
    desc.vendor_id = static_cast<Uint16>(vendor);
    desc.product_id = static_cast<Uint16>(product);
    // Gives a device index, or a negative number on failure. The virtual setters need an opened
    // joystick, hence the open below; the caller gives it back through RemovePad.
    const int index = SDL_JoystickAttachVirtualEx(&desc);
    return index < 0 ? nullptr : SDL_JoystickOpen(index);
}

void RemovePad(SDL_Joystick* pad) {
    // Read before the close, after which pad must not be used. Device indices shift as pads come
    // and go, so the loop looks for the index that has this instance id now.
    const SDL_JoystickID instance = SDL_JoystickInstanceID(pad);
    SDL_JoystickClose(pad);
    for (int i = 0; i < SDL_NumJoysticks(); ++i) {
        if (SDL_JoystickGetDeviceInstanceID(i) == instance) SDL_JoystickDetachVirtual(i);
    }
}

}  // namespace

TEST(GamePadReader, PadsComeGoAndReportTheirRawState) {
    int argc = 0;
    QCoreApplication app(argc, nullptr);
    Recorder sink;
    GamePad reader(&sink);
    // Has to come before the first AddPad: the test starts no SDL subsystem itself, and virtual
    // pads can only be attached once joysticks are up.
    ASSERT_TRUE(reader.startup()) << SDL_GetError();

    SDL_Joystick* xbox = AddPad(0x045e, 0x028e);
    ASSERT_NE(xbox, nullptr) << SDL_GetError();
    reader.poll();
    std::vector<std::string> events = sink.take();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0], "attach 0 045e:028e");

    struct Case {
        const char* name;
        void (*drive)(SDL_Joystick*);
        std::vector<std::string> expected;
    };
    // The cases share one pad and build on each other, so their order matters: button 1 is still
    // held when button 32 goes down (1 + 80000000 = 80000001), and its release leaves 80000000. An
    // empty list means that the poll must report nothing. Full deflection is 1000; -16385 lies a
    // quarter of the way up from -32768, which is half deflection, -500.
    const Case cases[] = {
        {"button 1 is bit 0", [](SDL_Joystick* p) { SDL_JoystickSetVirtualButton(p, 0, 1); },
         {"update 0 0 0 0 0 0 0 hat -1 buttons 1"}},
        {"button 32 is bit 31", [](SDL_Joystick* p) { SDL_JoystickSetVirtualButton(p, 31, 1); },
         {"update 0 0 0 0 0 0 0 hat -1 buttons 80000001"}},
        {"button 33 has no place", [](SDL_Joystick* p) { SDL_JoystickSetVirtualButton(p, 32, 1); }, {}},
        {"released", [](SDL_Joystick* p) { SDL_JoystickSetVirtualButton(p, 0, 0); },
         {"update 0 0 0 0 0 0 0 hat -1 buttons 80000000"}},
        {"hat up and right", [](SDL_Joystick* p) { SDL_JoystickSetVirtualHat(p, 0, SDL_HAT_RIGHTUP); },
         {"update 0 0 0 0 0 0 0 hat 45 buttons 80000000"}},
        {"axis Rz full", [](SDL_Joystick* p) { SDL_JoystickSetVirtualAxis(p, 5, 32767); },
         {"update 0 0 0 0 0 0 1000 hat 45 buttons 80000000"}},
        {"axis X a quarter", [](SDL_Joystick* p) { SDL_JoystickSetVirtualAxis(p, 0, -16385); },
         {"update 0 -500 0 0 0 0 1000 hat 45 buttons 80000000"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.drive(xbox);
        reader.poll();
        EXPECT_EQ(sink.take(), c.expected);
    }

    // A second pad takes id 1; when the first goes, a new one takes id 0 again.
    SDL_Joystick* ds4 = AddPad(0x054c, 0x05c4);
    reader.poll();
    events = sink.take();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0], "attach 1 054c:05c4");
    // SDL lets go of a pad's controls as it goes: the last state is at rest, then the pad is detached.
    RemovePad(xbox);
    reader.poll();
    events = sink.take();
    // Guards the two lookups from the end; other updates may come before them.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2], "update 0 0 0 0 0 0 0 hat -1 buttons 0");
    EXPECT_EQ(events.back(), "detach 0");
    SDL_Joystick* again = AddPad(0x1234, 0x5678);
    reader.poll();
    events = sink.take();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0], "attach 0 1234:5678");
    EXPECT_EQ(reader.padCount(), 2u);
    RemovePad(ds4);
    RemovePad(again);
    reader.poll();
    std::vector<std::string> detached;
    // Updates may come between the detaches, so only the detaches are kept. They follow the order
    // of removal, not of the ids.
    for (const std::string& event : sink.take()) {
        if (event.starts_with("detach")) detached.push_back(event);
    }
    EXPECT_EQ(detached, (std::vector<std::string> {"detach 1", "detach 0"}));
    EXPECT_EQ(reader.padCount(), 0u);
}
