#pragma once
// The console window: the content view (OrvantaView) holding the display view (ConsoleView.h) above a black control
// bar (ControlBarView) with the Back, Menu, Home, Full screen and Settings buttons, which call the window's actions.
// Closing the window quits the application (the service keeps running). The window delegate follows the window's
// activation for the pointer overlays.
//
// Main thread only.

#include <QWidget>

class QToolButton;

class Window : public QWidget {
public:
    Window();

    // The control bar's actions.
    void backButton();
    void menuButton();
    // Asks the guest's agent for the home screen (also the input mapper's Home action).
    void homeButton();
    void fullScreenButton();
    void settingsButton();

protected:
    void closeEvent(QCloseEvent* event) override;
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

// Asks the guest's agent for the home screen from any part of the front-end (the input mapper's Home action, the
// remote devices).
void ConsoleHomeButton();
