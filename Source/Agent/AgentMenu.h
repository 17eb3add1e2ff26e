#pragma once
// The agent's tray icon and its menu, a view of an AgentModel: the service's state, the update item, the problem
// report, restarting and quitting the product, and, while Alt is held as the menu opens, the service submenu
// (start, stop, restart the service alone).

#include <QMenu>
#include <QSystemTrayIcon>

class AgentModel;

class AgentMenu {
public:
    explicit AgentMenu(AgentModel& model);

    QMenu& menu() { return mMenu; }

private:
    void refresh();

    AgentModel& mModel;
    QSystemTrayIcon mTrayIcon;
    QMenu mMenu;
    QMenu mServiceMenu;
    QAction* mStatus = nullptr;
    QAction* mUpdate = nullptr;
    QAction* mService = nullptr;
    QAction* mStart = nullptr;
    QAction* mStop = nullptr;
    QAction* mRestart = nullptr;
};
