/*
 * Builds the console's top-level window and its contents: a black bar of buttons with hand-drawn
 * icons, and a content view that stacks the display above that bar. A click runs a Window method,
 * which either calls the session's actions, when they have been set, or sends a request to the
 * guest's agent. Button names tie the parts together, since the same string selects the icon,
 * becomes the object name and finds the button again later.
 */
#include "Frontend/Console/ConsoleWindow.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>

#include "Common/Logger.h"
#include "Frontend/Connection/GuestAgent.h"
#include "Frontend/Console/ConsoleInput.h"

namespace {

constexpr int kIconSize = 24;

// The buttons' images, drawn in white on the black bar.
QIcon ButtonIcon(const char* name) {
    // A name that matches no branch below leaves this pixmap fully transparent, so the button
    // would show no image.
    QPixmap pixmap(kIconSize, kIconSize);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Qt::white, 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    const QByteArray which(name);
    if (which == "Back") {
        QPainterPath path;
        path.moveTo(9, 5);
        path.lineTo(3, 11);
        path.lineTo(9, 17);
        // Returns to the arrow's tip to start a second stroke: the shaft, which curves back to the
        // left at its lower end.
        path.moveTo(3, 11);
        path.lineTo(15, 11);
        path.cubicTo(22, 11, 22, 20, 15, 20);
        painter.drawPath(path);
    } else if (which == "Menu") {
        for (const int y : {6, 12, 18}) painter.drawLine(4, y, 20, y);
    } else if (which == "Home") {
        QPainterPath path;
        path.moveTo(3, 12);
        path.lineTo(12, 4);
        path.lineTo(21, 12);
        path.moveTo(6, 10);
        path.lineTo(6, 20);
        path.lineTo(18, 20);
        path.lineTo(18, 10);
        painter.drawPath(path);
    } else if (which == "FullScreen") {
        for (const QPoint& corner : {QPoint(4, 4), QPoint(20, 4), QPoint(20, 20), QPoint(4, 20)}) {
            // Both arms point inwards: the corner (20, 4) gets dx = -5 and dy = 5, so its lines
            // end at (15, 4) and (20, 9).
            const int dx = corner.x() < 12 ? 5 : -5;
            const int dy = corner.y() < 12 ? 5 : -5;
            painter.drawLine(corner, corner + QPoint(dx, 0));
            painter.drawLine(corner, corner + QPoint(0, dy));
        }
    } else if (which == "Settings") {
        painter.drawEllipse(QPointF(12, 12), 4, 4);
        for (int i = 0; i < 8; ++i) {
            // Each of the eight spokes, 45 degrees apart, starts from the unrotated painter;
            // without the save and restore, the translations and rotations would add up.
            painter.save();
            painter.translate(12, 12);
            painter.rotate(45.0 * i);
            painter.drawLine(0, 6, 0, 9);
            painter.restore();
        }
    }
    return QIcon(pixmap);
}

void SendToAgent(const char* path, const GuestAgentQuery& query, const char* failure) {
    GuestAgentLines lines;
    // Both failure cases get the same text, so callers supply one message.
    lines.error = failure;
    lines.noConnection = failure;
    GuestAgentGet(path, query, lines, {});
}

}  // namespace

// The window keeps the desktop's look for the prompts it may show instead of the console; the console's views are
// black themselves.
Window::Window() {
    setWindowTitle(QObject::tr("Tervalonix Orvanta"));
    // Closing only hides the window; the object stays alive, and pointers to it stay valid.
    setAttribute(Qt::WA_DeleteOnClose, false);
}

// The window's activation, for the pointer overlays.
bool Window::event(QEvent* event) {
    // An activation change that comes before setActions is dropped, not kept for later. The call
    // carries no state, so the receiver has to find out for itself whether the window is active.
    if (mActions != nullptr &&
        (event->type() == QEvent::WindowActivate || event->type() == QEvent::WindowDeactivate)) {
        LoggerPrint("%s", event->type() == QEvent::WindowActivate ? "windowDidBecomeKey:" : "windowDidResignKey:");
        mActions->windowActivationChanged();
    }
    // Qt sends the show event once the window's X windows exist and before it maps them.
    if (event->type() == QEvent::Show && !event->spontaneous()) blackenBackground();
    return QWidget::event(event);
}

void Window::blackenBackground() {
    QWindow* own = windowHandle();
    if (own == nullptr) return;
    // Qt makes its X windows without a background: until its first paint the screen would show what lay there
    // before. The pointer overlays' windows are not Qt's and keep their images.
    std::vector<unsigned long> windows;
    for (QWindow* window : QGuiApplication::allWindows()) {
        // The walk starts at the window itself, so the console's own window is included along with
        // its descendants.
        const QWindow* ancestor = window;
        while (ancestor != nullptr && ancestor != own) ancestor = ancestor->parent();
        // winId() would create a native window where none exists, so the handle is checked first.
        if (ancestor != nullptr && window->handle() != nullptr) windows.push_back(window->winId());
    }
    mX11.setBlackBackground(windows);
}

void Window::closeEvent(QCloseEvent* event) {
    event->accept();
    QCoreApplication::quit();
}

void Window::backButton() {
    if (mActions != nullptr) mActions->back();
}

void Window::menuButton() {
    if (mActions != nullptr) mActions->menu();
}

// Needs no session actions, so unlike Back and Menu it also sends its request before setActions.
void Window::homeButton() { SendToAgent(kGuestAgentHome, GuestAgentQuery(), "Cannot send home screen request"); }

void Window::fullScreenButton() {
    LoggerPrint("%s", "-[Window fullScreenButton:]");
    if (mActions != nullptr) mActions->toggleFullScreen();
}

void Window::settingsButton() {
    SendToAgent(kGuestAgentRunEx,
                GuestAgentQuery().add("foo", {QStringLiteral("com.tervalonix.settings"),
                                              QStringLiteral("com.tervalonix.settings.SettingsActivity")},
                                      '/'),
                "Cannot send settings button request");
}

ControlBarView::ControlBarView(Window* window, QWidget* parent) : QWidget(parent) {
    // Full-screen layout subtracts this same constant from the screen height to size the display,
    // so the two must stay equal.
    setFixedHeight(kConsoleControlBarHeight);
    // Qt no longer clears the area before painting, so paintEvent must fill the whole exposed
    // rectangle.
    setAttribute(Qt::WA_OpaquePaintEvent);
    QHBoxLayout* layout = new QHBoxLayout(this);
    layout->setContentsMargins(8, 0, 8, 0);
    layout->setSpacing(4);
    struct Entry {
        const char* name;
        const char* tip;
        void (Window::*action)();
    };
    const Entry entries[] = {
        {"Back", "Back", &Window::backButton},
        {"Menu", "Menu", &Window::menuButton},
        {"Home", "Home", &Window::homeButton},
        {"FullScreen", "Full Screen", &Window::fullScreenButton},
        {"Settings", "Settings", &Window::settingsButton},
    };
    for (const Entry& entry : entries) {
        // The stretch goes in just before this button, keeping Back, Menu and Home at the left and
        // pushing Full Screen and Settings to the right.
        if (QByteArray(entry.name) == "FullScreen") layout->addStretch(1);
        QToolButton* button = new QToolButton(this);
        button->setObjectName(QString::fromLatin1(entry.name));
        button->setToolTip(QObject::tr(entry.tip));
        button->setIcon(ButtonIcon(entry.name));
        button->setIconSize(QSize(kIconSize, kIconSize));
        button->setFixedSize(kConsoleControlBarHeight, kConsoleControlBarHeight);
        button->setAutoRaise(true);
        // A click leaves the keyboard focus where it was, so the display view goes on receiving
        // the guest's keys.
        button->setFocusPolicy(Qt::NoFocus);
        button->setStyleSheet(QStringLiteral("QToolButton { background: black; border: none; }"));
        QObject::connect(button, &QToolButton::clicked, window, entry.action);
        layout->addWidget(button);
    }
}

// Searches by the object name set in the constructor; an unknown name gives null.
QToolButton* ControlBarView::button(const char* name) const {
    return findChild<QToolButton*>(QString::fromLatin1(name));
}

void ControlBarView::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    painter.fillRect(event->rect(), Qt::black);
}

OrvantaView::OrvantaView(QWidget* view, QWidget* controlBar) {
    QPalette black = palette();
    black.setColor(QPalette::Window, Qt::black);
    setPalette(black);
    // Without this Qt would not paint the palette's black behind the children, which shows
    // wherever the display view leaves space.
    setAutoFillBackground(true);
    QVBoxLayout* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    view->setParent(this);
    controlBar->setParent(this);
    // A view narrower than the window keeps its width and is centred, while the control bar below
    // spans the full width.
    layout->addWidget(view, 0, Qt::AlignHCenter);
    layout->addWidget(controlBar);
}
