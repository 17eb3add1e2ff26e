/*
 * Builds the tray icon and its menu once and ties them to the model in both directions. Clicks on
 * the items call the model's actions; the model calls back through its changed and alert
 * functions, which the constructor sets. No service state is kept here: refresh() reads the titles
 * and enabled flags from the model anew each time. The model is held by reference and so must
 * outlive the menu.
 */
#include "Agent/AgentMenu.h"

#include <QGuiApplication>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>

#include "Agent/AgentModel.h"
#include "Common/Logger.h"

namespace {

// The tray image: a ring with a dot, drawn in the colour given (light on a dark panel, dark while highlighted).
QIcon TrayImage(const QColor& colour) {
    QPixmap pixmap(64, 64);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // The pen is centred on the outline, so the 8-wide ring covers 4 to 60 of the 64 pixels and is
    // not cut off at the edge.
    painter.setPen(QPen(colour, 8));
    painter.drawEllipse(QRectF(8, 8, 48, 48));
    painter.setBrush(colour);
    painter.drawEllipse(QRectF(26, 26, 12, 12));
    return QIcon(pixmap);
}

}  // namespace

AgentMenu::AgentMenu(AgentModel& model) : mModel(model) {
    QIcon icon = TrayImage(QColor(0x2e, 0x9c, 0xe6));
    icon.addPixmap(TrayImage(Qt::white).pixmap(64, 64), QIcon::Selected);
    mTrayIcon.setIcon(icon);
    mTrayIcon.setToolTip(QStringLiteral("Tervalonix Orvanta"));

    mStatus = mMenu.addAction(QString());
    mStatus->setEnabled(false);
    mMenu.addSeparator();
    mUpdate = mMenu.addAction(QString(), [this] { mModel.checkForUpdates(); });
    mMenu.addAction(QStringLiteral("Report a Problem..."), [this] { mModel.reportProblem(); });
    mMenu.addSeparator();
    mServiceMenu.setTitle(QStringLiteral("Service"));
    mStart = mServiceMenu.addAction(QStringLiteral("Start Orvanta"), [this] { mModel.orvantaDebugStart(); });
    mStop = mServiceMenu.addAction(QStringLiteral("Stop Orvanta"), [this] { mModel.orvantaDebugStop(); });
    mRestart = mServiceMenu.addAction(QStringLiteral("Restart Orvanta"), [this] { mModel.orvantaDebugRestart(); });
    mService = mMenu.addMenu(&mServiceMenu);
    mService->setVisible(false);
    mMenu.addAction(QStringLiteral("Restart Tervalonix Orvanta"), [this] { mModel.orvantaRestart(); });
    mMenu.addAction(QStringLiteral("Quit Tervalonix Orvanta"), [this] { mModel.orvantaQuit(); });

    // The submenu is for those who know to hold Alt (Option) as they open the menu.
    QObject::connect(&mMenu, &QMenu::aboutToShow, &mMenu, [this] {
        mService->setVisible(QGuiApplication::queryKeyboardModifiers() & Qt::AltModifier);
    });
    mTrayIcon.setContextMenu(&mMenu);
    // A left click opens the menu too, as a menu-bar item's does.
    QObject::connect(&mTrayIcon, &QSystemTrayIcon::activated, &mMenu, [this](QSystemTrayIcon::ActivationReason why) {
        // Only the plain click: the context click already opens the menu through setContextMenu().
        if (why == QSystemTrayIcon::Trigger) mMenu.popup(mTrayIcon.geometry().bottomLeft());
    });

    mModel.changed = [this] { refresh(); };
    mModel.alert = [](const QString& text) {
        // exec() runs an event loop of its own until the alert is dismissed, so the model's timers
        // go on meanwhile.
        QMessageBox alert;
        alert.setText(text);
        alert.exec();
    };
    refresh();
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        LoggerPrint("No system tray is available: the agent runs on without its menu");
    }
    // Shown even without a tray: Qt adds the icon if a tray turns up later.
    mTrayIcon.show();
}

// Start is enabled only when stopped, stop and restart only when running; while starting, stopping
// or unknown all three are grey.
void AgentMenu::refresh() {
    mStatus->setText(mModel.statusTitle());
    mUpdate->setText(mModel.updateTitle());
    mUpdate->setEnabled(mModel.updateEnabled());
    mStart->setEnabled(mModel.startEnabled());
    mStop->setEnabled(mModel.stopEnabled());
    mRestart->setEnabled(mModel.restartEnabled());
}
