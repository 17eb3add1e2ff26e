#pragma once
// The collector's window: the form (e-mail address, description, what the report holds and where it goes), the
// alert for an incomplete form, and the progress view that follows the collection on its worker thread.

#include <QWidget>

class QEventLoop;
class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QStackedWidget;

class FormController : public QWidget {
public:
    FormController();

    void trySubmit();
    // The text of the alert for an incomplete form; empty when the form can be sent.
    QString verifyContent() const;
    static bool isTrimmedStringEmpty(const QString& text);
    void submit();
    // Shows the text in the alert sheet and returns once the user has dismissed it.
    void showAlert(const QString& text);
    void dismissAlert();
    void updateProgress(double percentage, const QString& text);

private:
    void collectorThreadEntry(const QString& email, const QString& feedback);
    void finish(const QString& text, const QString& detail);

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
