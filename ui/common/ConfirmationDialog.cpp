/*
 * Builds window-modal message boxes that ask for confirmation, offer several choices or report a
 * problem. Each function sets up the box, shows it with open() and returns at once, so the answer
 * comes later through the callbacks and never as a return value. A click runs that button's
 * callback first and onClose after it, because QMessageBox emits buttonClicked before finished.
 * The boxes delete themselves when closed, so a caller that keeps the returned pointer must expect
 * it to dangle.
 */
#include "ConfirmationDialog.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QPushButton>

namespace confirmation {

// Asks about one main action, with further choices if given. Cancel has no callback of its own:
// the caller learns of it only through onClose, which runs after every outcome.
QMessageBox* ask(QWidget* parent, const QString& objectName, const QString& title,
                 const QString& message, const QString& actionText, Role role,
                 std::function<void()> onConfirm, std::function<void()> onClose,
                 QList<Choice> choices) {
    auto* box = new QMessageBox(parent);
    box->setObjectName(objectName);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->setIcon(role == Role::destructive ? QMessageBox::Warning : QMessageBox::Question);
    box->setWindowTitle(title);
    // The title can contain a name chosen by the user. As plain text, a name like "<b>x</b>" is
    // shown as typed and not rendered.
    box->setTextFormat(Qt::PlainText);
    // The title appears in the box as well, since macOS doesn't show the window title of a message
    // box.
    box->setText(title);
    box->setInformativeText(message);
    QPushButton* action =
        box->addButton(actionText, role == Role::destructive ? QMessageBox::DestructiveRole
                                                             : QMessageBox::AcceptRole);
    action->setObjectName(QStringLiteral("confirmButton"));
    // Not const, so that each callback can be moved out of the list, which this function owns by
    // value.
    for (Choice& choice : choices) {
        QPushButton* button = box->addButton(choice.text, choice.role == Role::destructive
                                                              ? QMessageBox::DestructiveRole
                                                              : QMessageBox::AcceptRole);
        button->setObjectName(choice.objectName);
        // One connection per extra button; each sees every click and acts only on its own. With
        // box as the context, the connections end with it.
        QObject::connect(box, &QMessageBox::buttonClicked, box,
                         [button, onChoose = std::move(choice.onChoose)](QAbstractButton* clicked) {
                             if (clicked == button && onChoose) onChoose();
                         });
    }
    QPushButton* cancel = box->addButton(QMessageBox::Cancel);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    // Destructive actions never happen on a stray Return.
    box->setDefaultButton(role == Role::destructive ? cancel : action);
    // Escape and the window's close button then count as Cancel, whichever button is the default.
    box->setEscapeButton(cancel);

    QObject::connect(box, &QMessageBox::buttonClicked, box,
                     [action, onConfirm = std::move(onConfirm)](QAbstractButton* clicked) {
                         if (clicked == action && onConfirm) onConfirm();
                     });
    // finished also covers Escape and the window's close button.
    if (onClose)
        QObject::connect(box, &QDialog::finished, box,
                         [onClose = std::move(onClose)] { onClose(); });
    // Comes after all the connections, so no click can be missed. Unlike exec(), it doesn't block
    // the caller.
    box->open();
    return box;
}

// Offers equal choices instead of one main action. preferred is the index in choices of the button
// that Return presses; a value out of range, such as -1, makes Cancel the default.
QMessageBox* choose(QWidget* parent, const QString& objectName, const QString& title,
                    const QString& message, const QList<Choice>& choices, int preferred,
                    std::function<void()> onClose) {
    auto* box = new QMessageBox(parent);
    box->setObjectName(objectName);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->setIcon(QMessageBox::Question);
    box->setWindowTitle(title);
    box->setTextFormat(Qt::PlainText);
    box->setText(title);
    box->setInformativeText(message);
    // Kept in the order of choices, so that a button's index is also the index of its choice.
    QList<QPushButton*> buttons;
    for (const Choice& choice : choices) {
        QPushButton* button = box->addButton(choice.text, choice.role == Role::destructive
                                                              ? QMessageBox::DestructiveRole
                                                              : QMessageBox::AcceptRole);
        button->setObjectName(choice.objectName);
        buttons << button;
    }
    QPushButton* cancel = box->addButton(QMessageBox::Cancel);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    box->setDefaultButton(preferred >= 0 && preferred < buttons.size() ? buttons[preferred]
                                                                       : cancel);
    box->setEscapeButton(cancel);

    // Both lists are captured by copy, because the box is still open after this function has
    // returned.
    QObject::connect(box, &QMessageBox::buttonClicked, box,
                     [buttons, choices](QAbstractButton* clicked) {
                         // Cancel isn't in the list and gives -1, so no choice runs for it.
                         const qsizetype index = buttons.indexOf(clicked);
                         if (index >= 0 && choices[index].onChoose) choices[index].onChoose();
                     });
    if (onClose)
        QObject::connect(box, &QDialog::finished, box,
                         [onClose = std::move(onClose)] { onClose(); });
    box->open();
    return box;
}

// Has no callback, as there is nothing to decide. The single OK button also serves as the escape
// button, which QMessageBox arranges itself when there is only one.
QMessageBox* inform(QWidget* parent, const QString& objectName, const QString& title,
                    const QString& message) {
    auto* box = new QMessageBox(parent);
    box->setObjectName(objectName);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->setIcon(QMessageBox::Warning);
    box->setWindowTitle(title);
    box->setTextFormat(Qt::PlainText);
    box->setText(title);
    box->setInformativeText(message);
    box->addButton(QMessageBox::Ok)->setObjectName(QStringLiteral("okButton"));
    box->open();
    return box;
}

QString quoted(const QString& name) { return QStringLiteral("\u201C%1\u201D").arg(name); }

QString forceStopTitle(const QString& machineName) {
    // The name is filled in after the translation, so the lookup uses the fixed text and
    // translators can place %1 where their language needs it.
    return QCoreApplication::translate("confirmation", "Do you want to force %1 to power off?")
        .arg(quoted(machineName));
}

// The destructive role gives the box its warning icon and makes Cancel the default, so Return
// alone doesn't stop the machine.
QMessageBox* askForceStop(QWidget* parent, const QString& objectName, const QString& machineName,
                          std::function<void()> onForceStop, std::function<void()> onClose) {
    return ask(parent, objectName, forceStopTitle(machineName),
               QCoreApplication::translate(
                   "confirmation",
                   "Unsaved work in the guest may be lost \u2014 this is like pulling the plug."),
               QCoreApplication::translate("confirmation", "Force Stop"), Role::destructive,
               std::move(onForceStop), std::move(onClose));
}

}  // namespace confirmation
