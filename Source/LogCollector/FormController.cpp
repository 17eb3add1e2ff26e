/*
 * Runs the feedback window: a form page, a progress page and an alert sheet laid over both.
 * trySubmit checks the form and either shows the alert or calls submit, which copies the texts,
 * switches to the progress page and runs the collection on a worker thread. The worker never
 * touches a widget itself; updateProgress and finish post their changes to the window's own
 * thread. The window must outlive the worker, so the destructor waits for it.
 */
#include "LogCollector/FormController.h"

#include <memory>

#include <QEventLoop>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QThread>
#include <QUrl>
#include <QVBoxLayout>

#include "Common/UserSettings.h"
#include "LogCollector/CollectorLog.h"
#include "LogCollector/Report.h"

namespace {

// Only the host is shown, without the path or any other part of the configured address.
QString Destination() {
    const QString server = UserSettingsService(kServiceReportServer);
    if (server.isEmpty()) return QStringLiteral("No report server is set: the report is saved in your log folder.");
    return QStringLiteral("It is sent to %1.").arg(QUrl(server).host());
}

}  // namespace

// The form is the first page added, so the stack shows it at the start. All widgets end up as
// children of the window and are deleted with it, which is why the members are plain pointers.
FormController::FormController(Collection collection) : collection_(std::move(collection)) {
    setWindowTitle(QStringLiteral("Tervalonix Feedback Tool"));
    pages_ = new QStackedWidget(this);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(pages_);

    auto* form = new QWidget;
    auto* formLayout = new QVBoxLayout(form);
    auto* intro = new QLabel(QStringLiteral(
        "Tell us about the problem. The report also holds your system's details (kernel, distribution, processor, "
        "memory, network settings), the running processes, the product's settings, folders, logs and crash reports, "
        "and the diagnostics of the Android system. ") + Destination());
    intro->setWordWrap(true);
    formLayout->addWidget(intro);
    formLayout->addWidget(new QLabel(QStringLiteral("Email address:")));
    emailField_ = new QLineEdit;
    emailField_->setObjectName(QStringLiteral("emailField"));
    formLayout->addWidget(emailField_);
    connect(emailField_, &QLineEdit::returnPressed, this, &FormController::trySubmit);
    formLayout->addWidget(new QLabel(QStringLiteral("Description of the problem:")));
    feedbackField_ = new QPlainTextEdit;
    feedbackField_->setObjectName(QStringLiteral("feedbackField"));
    feedbackField_->setTabChangesFocus(true);
    formLayout->addWidget(feedbackField_);
    auto* send = new QPushButton(QStringLiteral("Send"));
    send->setAutoDefault(true);
    formLayout->addWidget(send, 0, Qt::AlignRight);
    connect(send, &QPushButton::clicked, this, &FormController::trySubmit);
    pages_->addWidget(form);

    progressView_ = new QWidget;
    auto* progressLayout = new QVBoxLayout(progressView_);
    progressText_ = new QLabel;
    progressLayout->addWidget(progressText_);
    progressBar_ = new QProgressBar;
    // The bar counts tenths of a percent, so that steps such as 12.5 can be shown exactly, as 125.
    progressBar_->setRange(0, 1000);
    progressLayout->addWidget(progressBar_);
    progressDetail_ = new QLabel;
    progressDetail_->setWordWrap(true);
    progressDetail_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    progressLayout->addWidget(progressDetail_);
    progressLayout->addStretch();
    progressButton_ = new QPushButton(QStringLiteral("Please Wait"));
    // Stays disabled until finish enables it and gives it its final label.
    progressButton_->setEnabled(false);
    progressButton_->setAutoDefault(true);
    progressLayout->addWidget(progressButton_, 0, Qt::AlignRight);
    connect(progressButton_, &QPushButton::clicked, this, &QWidget::close);
    pages_->addWidget(progressView_);

    // The alert is a sheet over the form's top edge rather than a window of its own: it stays with the form
    // whatever the window manager does with new windows.
    alertSheet_ = new QFrame(this);
    alertSheet_->setFrameStyle(QFrame::Panel | QFrame::Raised);
    alertSheet_->setLineWidth(2);
    alertSheet_->setAutoFillBackground(true);
    auto* sheetLayout = new QHBoxLayout(alertSheet_);
    alertText_ = new QLabel;
    sheetLayout->addWidget(alertText_);
    auto* dismiss = new QPushButton(QStringLiteral("OK"));
    dismiss->setAutoDefault(true);
    sheetLayout->addWidget(dismiss);
    connect(dismiss, &QPushButton::clicked, this, &FormController::dismissAlert);
    alertSheet_->hide();
    resize(520, 420);
}

bool FormController::isTrimmedStringEmpty(const QString& text) { return text.trimmed().isEmpty(); }

// Reports one problem at a time, the address before the description. Only blank text is refused;
// the form of the address isn't checked.
QString FormController::verifyContent() const {
    if (isTrimmedStringEmpty(emailField_->text())) return QStringLiteral("Please enter an email address.");
    if (isTrimmedStringEmpty(feedbackField_->toPlainText())) return QStringLiteral("Please enter some feedback.");
    return {};
}

void FormController::trySubmit() {
    const QString alert = verifyContent();
    if (!alert.isEmpty()) {
        showAlert(alert);
        return;
    }
    submit();
}

void FormController::showAlert(const QString& text) {
    // Taken before the pages are disabled, because disabling them takes the focus away from the
    // field the user was in.
    QWidget* focus = focusWidget();
    alertText_->setText(text);
    // The sheet is a child of the window and not of pages_, so it still takes input while the form
    // beneath is blocked.
    pages_->setEnabled(false);
    alertSheet_->adjustSize();
    alertSheet_->move((width() - alertSheet_->width()) / 2, 0);
    alertSheet_->show();
    alertSheet_->raise();
    alertSheet_->findChild<QPushButton*>()->setFocus();
    // The nested loop keeps the window painting and responding while this call waits. alertLoop_
    // points to a local object, so it is cleared as soon as exec returns; dismissAlert does
    // nothing outside that span.
    QEventLoop loop;
    alertLoop_ = &loop;
    loop.exec();
    alertLoop_ = nullptr;
    alertSheet_->hide();
    pages_->setEnabled(true);
    if (focus != nullptr) focus->setFocus();
}

void FormController::dismissAlert() {
    if (alertLoop_ != nullptr) alertLoop_->quit();
}

// Call it only when no collection is running: worker_.reset would otherwise destroy a running
// QThread, which ends the program. The texts are read here because widgets may be used only on the
// window's thread; the worker gets copies.
void FormController::submit() {
    pages_->setCurrentWidget(progressView_);
    const QString email = emailField_->text();
    const QString feedback = feedbackField_->toPlainText();
    // A Qt thread: the upload waits on a local event loop of its own.
    worker_.reset(QThread::create([this, email, feedback] { collection_(*this, email, feedback); }));
    worker_->start();
}

FormController::~FormController() {
    if (worker_ == nullptr || worker_->isFinished()) return;
    // The window was closed while the report is collected: it is finished (sent or saved) before the program ends.
    CollectorLog("Window closed during the collection: finishing the report first");
    // The request only sets a flag that a collection may look at. The wait blocks the window's
    // thread, which can't deadlock because the worker's progress calls are queued and never wait
    // for an answer.
    worker_->requestInterruption();
    worker_->wait();
}

// The text is captured by value, as the lambda runs later, when the caller's string may be gone.
void FormController::updateProgress(double percentage, const QString& text) {
    QMetaObject::invokeMethod(this, [this, percentage, text] {
        progressBar_->setValue(static_cast<int>(percentage * 10));
        progressText_->setText(text);
    }, Qt::QueuedConnection);
}

void FormController::finish(const QString& text, const QString& detail) {
    // Queued calls to one object run in the order they were posted, so the bar is full before the
    // button is enabled.
    updateProgress(100, text);
    QMetaObject::invokeMethod(this, [this, detail] {
        progressDetail_->setText(detail);
        progressButton_->setText(QStringLiteral("Finish"));
        progressButton_->setEnabled(true);
        progressButton_->setDefault(true);
        progressButton_->setFocus();
    }, Qt::QueuedConnection);
}

// Runs on the worker thread, in eight steps of 12.5 percent each. The percentages mark the step
// reached and not the time spent. Failures inside the collecting steps don't stop it; the delivery
// result alone chooses the closing message.
void FormController::CollectAndSend(FormController& form, const QString& email, const QString& feedback) {
    form.updateProgress(12.5, QStringLiteral("Preparing to Collect Information"));
    auto report = std::make_unique<Report>(email, feedback);
    form.updateProgress(25, QStringLiteral("Collecting System Information"));
    report->getSystemInfo();
    form.updateProgress(37.5, QStringLiteral("Collecting Process Information"));
    report->getProcessInfo();
    form.updateProgress(50, QStringLiteral("Collecting Product Information"));
    report->getProductInfo();
    form.updateProgress(62.5, QStringLiteral("Preparing to Send Feedback"));
    report->compress();
    form.updateProgress(75, QStringLiteral("Sending Feedback to Tervalonix"));
    const Report::Delivery delivery = report->upload();
    // Must be read before the report is destroyed below.
    const QString kept = QString::fromStdString(report->keptPath());
    form.updateProgress(87.5, QStringLiteral("Cleaning Up"));
    // Destroying the report deletes its working folder and archive, so the clean-up is done before
    // the user is told that everything has finished.
    report.reset();
    // Only a report the server took is announced as sent.
    switch (delivery) {
        case Report::Delivery::Sent: form.finish(QStringLiteral("Finished Sending Feedback to Tervalonix"), {}); break;
        case Report::Delivery::Failed:
            form.finish(QStringLiteral("Cannot send feedback"),
                        kept.isEmpty() ? QString() : QStringLiteral("The report is kept in %1").arg(kept));
            break;
        case Report::Delivery::Saved:
            form.finish(QStringLiteral("Feedback Saved"),
                        kept.isEmpty() ? QString() : QStringLiteral("The report is kept in %1").arg(kept));
            break;
    }
}
