#pragma once
// The console window: the content view (OrvantaView) holding the display view (ConsoleView.h) above a black control
// bar (ControlBarView) with the Back, Menu, Home, Full screen and Settings buttons, which call the window's actions.
// Closing the window quits the application (the service keeps running). It is the console session's window part
// (ConsoleParts.h): Back, Menu, Full screen and the window's activation (for the pointer overlays) go to the
// session's window actions once the session has given them; Home and Settings ask the guest's agent themselves.
// Its X windows (its own and Qt's native ones inside it) have a black background, which the X server paints from
// the moment they map, before the window's first paint.
//
// Main thread only.

#include <QWidget>

#include "Frontend/Console/ConsoleParts.h"
#include "Frontend/Console/ConsoleX11.h"

class QToolButton;

class Window : public QWidget, public ConsoleWindowPart {
public:
    Window();

    // The window part.
    QWidget* widget() override { return this; }
    void setActions(ConsoleWindowActions* actions) override { mActions = actions; }
    void home() override { homeButton(); }

    // The control bar's actions.
    void backButton();
    void menuButton();
    // Asks the guest's agent for the home screen (also the input mapper's Home action).
    void homeButton();
    void fullScreenButton();
    void settingsButton();

protected:
    bool event(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    // Gives the window's X windows their black background.
    void blackenBackground();

    ConsoleWindowActions* mActions = nullptr;
    ConsoleX11 mX11;
};

class ControlBarView : public QWidget {
public:
    explicit ControlBarView(Window* window, QWidget* parent = nullptr);
    // The buttons by name ("Back", "Menu", "Home", "FullScreen", "Settings"), for the window's tests.
    QToolButton* button(const char* name) const;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// The window's content view: the display view above the control bar.
class OrvantaView : public QWidget {
public:
    OrvantaView(QWidget* view, QWidget* controlBar);
};
