#pragma once
// The collector's window: the form (e-mail address, description, what the report holds and where it goes), the
// alert for an incomplete form, and the progress view that follows the collection on its worker thread.

#include <functional>
#include <memory>

#include <QWidget>

class QEventLoop;
class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QThread;

class FormController : public QWidget {
public:
    // The collection, on the worker thread: reports through updateProgress and finish. Once the window has gone the
    // worker's interruption is requested (QThread::isInterruptionRequested): the collection may still run to its
    // end, but nobody sees its progress any more.
    using Collection = std::function<void(FormController& form, const QString& email, const QString& feedback)>;
    // The product's collection: the report, collected, packed and sent (or saved).
    static void CollectAndSend(FormController& form, const QString& email, const QString& feedback);

    explicit FormController(Collection collection = CollectAndSend);
    // Waits for a collection still running: it reports to this object.
    ~FormController() override;

    void trySubmit();
    // The text of the alert for an incomplete form; empty when the form can be sent.
    QString verifyContent() const;
    static bool isTrimmedStringEmpty(const QString& text);
    void submit();
    // Shows the text in the alert sheet and returns once the user has dismissed it.
    void showAlert(const QString& text);
    void dismissAlert();
    // Any thread: the progress view's bar and text; then the end's text and detail, and the button that closes.
    void updateProgress(double percentage, const QString& text);
    void finish(const QString& text, const QString& detail);

private:
    Collection collection_;
    std::unique_ptr<QThread> worker_;

    QStackedWidget* pages_;
    QFrame* alertSheet_;
    QLabel* alertText_;
    QEventLoop* alertLoop_ = nullptr;
    QLineEdit* emailField_;
    QPlainTextEdit* feedbackField_;
    QWidget* progressView_;
    QLabel* progressText_;
    QLabel* progressDetail_;
    QProgressBar* progressBar_;
    QPushButton* progressButton_;
};
