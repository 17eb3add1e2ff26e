/*
 * Runs a block on the thread that owns the Qt application and returns once it has finished, so
 * callers may capture locals by reference.
 */
#include "Frontend/Console/MainThread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

void RUN_SYNC_ON_MAIN_THREAD(const std::function<void()>& block) {
    const QCoreApplication* application = QCoreApplication::instance();
    // The thread check comes first because a blocking queued call from the main thread to itself
    // would never return.
    if (application == nullptr || QThread::currentThread() == application->thread()) {
        block();
        return;
    }
    QMetaObject::invokeMethod(QCoreApplication::instance(), block, Qt::BlockingQueuedConnection);
}
