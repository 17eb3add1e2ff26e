// Qor-LogCollector: asks the user about a problem, then collects system, process and product information and the
// guest's diagnostics, packs them and sends them to the report server. The menu-bar agent's problem item, the
// setup's failure view and the updater's failure view open it.

#include <QApplication>

#include "Common/UserSettings.h"
#include "LogCollector/CollectorLog.h"
#include "LogCollector/FormController.h"
#include "Platform/Constants.h"

int main(int argc, char** argv) {
    Qor::IgnoreInfoSignal();
    CollectorLogInit();
    QApplication application(argc, argv);
    UserSettingsInit();
    FormController form;
    form.show();
    return application.exec();
}
