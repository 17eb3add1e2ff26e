/*
 * Builds the mapping dialog and carries out its buttons. The folders and the package are stored
 * first through the two setters, and the button handlers work from those stored strings. Edit
 * makes sure the user has a file of their own before handing it to the desktop, while Manage hands
 * over the folder itself. Each handler ends in closeModal whether or not its file work succeeded,
 * so failures show up in the log and not in the dialog.
 */
#include "Frontend/Console/InputMapperPanel.h"

#include <QDir>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "Common/Logger.h"
#include "Common/Programs.h"

InputMapperPanel::InputMapperPanel(QWidget* parent) : QDialog(parent) {
    setWindowTitle(tr("Input Mapping"));
    auto* layout = new QVBoxLayout(this);
    auto* title = new QLabel(tr("Input mapping for the application in the foreground:"), this);
    mPackageLabel = new QLabel(this);
    mPackageLabel->setObjectName(QStringLiteral("PackageLabel"));
    mPackageLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(title);
    layout->addWidget(mPackageLabel);

    auto* buttons = new QHBoxLayout;
    mEditButton = new QPushButton(tr("&Edit"), this);
    mEditButton->setObjectName(QStringLiteral("Edit"));
    auto* manage = new QPushButton(tr("&Manage"), this);
    manage->setObjectName(QStringLiteral("Manage"));
    auto* cancel = new QPushButton(tr("Cancel"), this);
    cancel->setObjectName(QStringLiteral("Cancel"));
    // In a QDialog push buttons are auto-default, so Enter would click one of them. With this off,
    // Enter opens no file by accident.
    for (QPushButton* button : {mEditButton, manage, cancel}) button->setAutoDefault(false);
    buttons->addWidget(mEditButton);
    buttons->addWidget(manage);
    buttons->addStretch(1);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);

    QObject::connect(mEditButton, &QPushButton::clicked, this, [this] { editClicked(); });
    QObject::connect(manage, &QPushButton::clicked, this, [this] { manageClicked(); });
    QObject::connect(cancel, &QPushButton::clicked, this, [this] { cancelClicked(); });
    // Escape and the window's close button cancel too.
    QObject::connect(this, &QDialog::rejected, this, [this] { LoggerPrint("%s", "-[InputMapperPanel cancelClicked:]"); });
    // Begins in the state without a package, with Edit disabled. It has to come after the label
    // and the button are created, since it writes to both.
    setPackageName(QString());
}

// Later paths are joined with a "/", so the folders are given without a trailing one.
void InputMapperPanel::setFolder(const QString& folder, const QString& userFolder) {
    mFolder = folder;
    mUserFolder = userFolder;
}

void InputMapperPanel::setPackageName(const QString& name) {
    mPackageName = name;
    mPackageLabel->setText(name.isEmpty() ? tr("(no application)") : name);
    mEditButton->setEnabled(!name.isEmpty());
}

void InputMapperPanel::editClicked() {
    LoggerPrint("%s folder %s", "-[InputMapperPanel editClicked:]", mUserFolder.toUtf8().constData());
    // The button is disabled for an empty name, but this method is public and can be called
    // without it. Going on would create a file named just ".cfg".
    if (mPackageName.isEmpty()) {
        LoggerPrint("Cannot edit input mapper configuration: no current package");
        closeModal();
        return;
    }
    // For the package "com.example.app" the file is "com.example.app.cfg", under the same name in
    // both folders.
    const QString name = mPackageName + QStringLiteral(".cfg");
    const QString file = mUserFolder + QLatin1Char('/') + name;
    if (!QFile::exists(file)) {
        // The package's shipped file when there is one, else the template; QFile::copy never replaces a file.
        const QString shipped = mFolder + QLatin1Char('/') + name;
        const QString source = QFile::exists(shipped) ? shipped : mFolder + QStringLiteral("/TEMPLATE.cfg");
        // QFile::copy does not create missing folders. The result is not tested here because a
        // folder that could not be made lets the copy below fail, and that is logged.
        QDir().mkpath(mUserFolder);
        QFile from(source);
        if (!from.copy(file)) {
            LoggerPrint("Cannot copy %s to %s: %s", source.toUtf8().constData(), file.toUtf8().constData(),
                        from.errorString().toUtf8().constData());
            closeModal();
            return;
        }
        // The shipped files are read-only; the user's copy is for editing.
        QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    }
    // The callback holds its own copy of the name and does not touch the panel, so it stays valid
    // even if it runs after the dialog has closed.
    DesktopOpen(QUrl::fromLocalFile(file), [package = mPackageName.toUtf8()](bool opened) {
        if (opened) {
            LoggerPrint("User opened input mapper configs for %s", package.constData());
        } else {
            LoggerPrint("Cannot open input mapper configuration file");
        }
    });
    closeModal();
}

void InputMapperPanel::manageClicked() {
    LoggerPrint("%s folder %s", "-[InputMapperPanel manageClicked:]", mUserFolder.toUtf8().constData());
    // The folder may not exist before the first Edit, so it is made here to give the desktop
    // something to open.
    QDir().mkpath(mUserFolder);
    DesktopOpen(QUrl::fromLocalFile(mUserFolder), [](bool opened) {
        LoggerPrint(opened ? "User opened input mapper folder" : "Cannot open input mapper folder");
    });
    closeModal();
}

void InputMapperPanel::cancelClicked() {
    LoggerPrint("%s", "-[InputMapperPanel cancelClicked:]");
    closeModal();
}

// Closing as accepted keeps the rejected signal for Escape and the window's close button.
// Otherwise the Cancel button would log its line twice, once in cancelClicked and once in the
// rejected handler.
void InputMapperPanel::closeModal() { done(QDialog::Accepted); }
