#pragma once
// The per-application mapping dialog: the package's name and three buttons. Edit opens the package's mapping file
// in the user's folder with the desktop's handler for it (xdg-open), after copying the shipped file of the package,
// or else TEMPLATE.cfg, there when the user has none (an existing file is never replaced); Manage opens the user's
// folder; Cancel closes. Edit is offered only for a package name (InputMapper::IsPackageName), so nothing outside
// the folders is read or written. An edited file takes effect the next time the package's file is loaded.
//
// Main thread only.

#include <QDialog>
#include <QString>

class QLabel;
class QPushButton;

class InputMapperPanel : public QDialog {
public:
    explicit InputMapperPanel(QWidget* parent = nullptr);

    // The shipped folder (templates) and the user's folder (the files edited).
    void setFolder(const QString& folder, const QString& userFolder);
    // The package shown; Edit is enabled only for a non-empty name.
    void setPackageName(const QString& name);
    QString packageName() const { return mPackageName; }

    void editClicked();
    void manageClicked();
    void cancelClicked();

    QLabel* packageLabel() const { return mPackageLabel; }
    QPushButton* editButton() const { return mEditButton; }

private:
    void closeModal();

    QString mFolder;
    QString mUserFolder;
    QString mPackageName;
    QLabel* mPackageLabel = nullptr;
    QPushButton* mEditButton = nullptr;
};
