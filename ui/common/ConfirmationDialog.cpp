/*
 * Builds the window-modal message boxes that ask before an action, offer several actions or report
 * a failure. The boxes are opened without waiting, so the caller goes on at once and the answer
 * comes later through the functions it passed in. The Trash, force-stop and saved-state questions
 * supply their wording and go through the general question, which fixes the buttons, the default
 * and the order of callbacks. A box deletes itself on closing, so a returned pointer must not be
 * kept beyond that.
 */
#include "ConfirmationDialog.h"

#include "library/VMLibrary.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QPushButton>
#include <QTimer>

namespace confirmation {

// Runs onConfirm or a choice's function from the button click, while the box is still open, and
// onClose afterwards from finished. Cancelling therefore runs onClose alone, and confirming runs
// both, in that order. Either function may be empty.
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
    // The title can contain a name the user typed; as plain text, a name like <b>x</b> is shown as
    // it stands instead of being read as markup.
    box->setTextFormat(Qt::PlainText);
    box->setText(title);
    box->setInformativeText(message);
    QPushButton* action =
        box->addButton(actionText, role == Role::destructive ? QMessageBox::DestructiveRole
                                                             : QMessageBox::AcceptRole);
    action->setObjectName(QStringLiteral("confirmButton"));
    for (Choice& choice : choices) {
        QPushButton* button = box->addButton(choice.text, choice.role == Role::destructive
                                                              ? QMessageBox::DestructiveRole
                                                              : QMessageBox::AcceptRole);
        button->setObjectName(choice.objectName);
        // One connection per choice, each comparing the clicked button with its own. The function
        // can be moved out because choices was passed by value and the loop variable is a
        // non-const reference to it.
        QObject::connect(box, &QMessageBox::buttonClicked, box,
                         [button, onChoose = std::move(choice.onChoose)](QAbstractButton* clicked) {
                             if (clicked == button && onChoose) onChoose();
                         });
    }
    QPushButton* cancel = box->addButton(QMessageBox::Cancel);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    // Destructive actions never happen on a stray Return.
    box->setDefaultButton(role == Role::destructive ? cancel : action);
    // Escape counts as a click on Cancel, which matches no action and no choice, so nothing is
    // carried out.
    box->setEscapeButton(cancel);

    QObject::connect(box, &QMessageBox::buttonClicked, box,
                     [action, onConfirm = std::move(onConfirm)](QAbstractButton* clicked) {
                         if (clicked == action && onConfirm) onConfirm();
                     });
    // finished also covers Escape and the window's close button.
    if (onClose)
        QObject::connect(box, &QDialog::finished, box,
                         [onClose = std::move(onClose)] { onClose(); });
    box->open();
    return box;
}

// Like ask, but without a main action: the choices stand as equals and preferred is the index of
// the one that Return picks.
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
    // With two choices, 0 and 1 select a button, while -1 or 2 falls back to Cancel. The role is
    // not looked at, so a caller that passes a destructive choice's index makes Return trigger it.
    box->setDefaultButton(preferred >= 0 && preferred < buttons.size() ? buttons[preferred]
                                                                       : cancel);
    box->setEscapeButton(cancel);

    QObject::connect(box, &QMessageBox::buttonClicked, box,
                     [buttons, choices](QAbstractButton* clicked) {
                         // buttons and choices were filled in the same order, so one index serves
                         // both. Cancel is not in the list and gives -1. Both lists are captured
                         // by value, because this runs after choose has returned.
                         const qsizetype index = buttons.indexOf(clicked);
                         if (index >= 0 && choices[index].onChoose) choices[index].onChoose();
                     });
    if (onClose)
        QObject::connect(box, &QDialog::finished, box,
                         [onClose = std::move(onClose)] { onClose(); });
    box->open();
    return box;
}

// Has a single button and takes no callbacks, so the caller does not learn when it is dismissed.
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

QMessageBox* askMoveToTrash(QWidget* parent, const QString& name, const QString& message,
                            const QString& leftWhereItIs, std::function<void()> moveToTrash,
                            std::function<void()> offerPermanentDelete) {
    // Runs inside the confirmation's click handler, so an Error is dealt with here and does not
    // travel back through Qt's signal delivery. moveToTrash is called without a test for emptiness
    // and must hold a function.
    const auto trash = [parent, leftWhereItIs, moveToTrash = std::move(moveToTrash),
                        offerPermanentDelete = std::move(offerPermanentDelete)] {
        try {
            moveToTrash();
        } catch (const Error& error) {
            // Deleting for good is offered only where there is no Trash to use; any other
            // failure would defeat the deletion as well, or says something is wrong. Either way
            // the next dialog opens once this one has gone.
            if (VMLibrary::isTrashUnavailable(error)) {
                // The zero timer fires once control is back in the event loop, after the click has
                // closed the confirmation. With parent as its context, the call is dropped if the
                // parent is destroyed first.
                QTimer::singleShot(0, parent, offerPermanentDelete);
            } else {
                // The sentence is copied out now because the error no longer exists when the timer
                // fires.
                QTimer::singleShot(
                    0, parent, [parent, leftWhereItIs, sentence = error.localizedDescription()] {
                        inform(parent, QStringLiteral("trashFailedDialog"), sentence,
                               leftWhereItIs);
                    });
            }
        }
    };
    return ask(
        parent, QStringLiteral("confirmDeleteDialog"),
        QCoreApplication::translate("confirmation", "Move %1 to the Trash?").arg(quoted(name)),
        message, QCoreApplication::translate("confirmation", "Move to Trash"), Role::destructive,
        trash);
}

// Meant as the follow-up to askMoveToTrash: its title states that the Trash can't be used, so it
// fits only after that failure.
QMessageBox* askPermanentDelete(QWidget* parent, const QString& name, const QString& message,
                                std::function<void()> deletePermanently) {
    return ask(parent, QStringLiteral("confirmPermanentDeleteDialog"),
               QCoreApplication::translate("confirmation", "%1 can't be moved to the Trash.")
                   .arg(quoted(name)),
               message, QCoreApplication::translate("confirmation", "Delete Permanently"),
               Role::destructive, std::move(deletePermanently));
}

// The callers insert the result with a single arg call, which does not scan the inserted text
// again: a machine called a%1b keeps its name in the title.
QString quoted(const QString& name) { return QStringLiteral("\u201C%1\u201D").arg(name); }

QString forceStopTitle(const QString& machineName) {
    return QCoreApplication::translate("confirmation", "Do you want to force %1 to power off?")
        .arg(quoted(machineName));
}

// onForceStop runs only on confirmation; onClose runs however the question is answered, so it
// suits clean-up that both outcomes need.
QMessageBox* askForceStop(QWidget* parent, const QString& objectName, const QString& machineName,
                          std::function<void()> onForceStop, std::function<void()> onClose) {
    return ask(parent, objectName, forceStopTitle(machineName),
               QCoreApplication::translate(
                   "confirmation",
                   "Unsaved work in the guest may be lost \u2014 this is like pulling the plug."),
               QCoreApplication::translate("confirmation", "Force Stop"), Role::destructive,
               std::move(onForceStop), std::move(onClose));
}

// Cancel is the default here as well, through the destructive role, so Return leaves the saved
// state alone.
QMessageBox* askDiscardSavedState(QWidget* parent, const QString& objectName,
                                  const QString& machineName, std::function<void()> onDiscard,
                                  std::function<void()> onClose) {
    return ask(parent, objectName,
               QCoreApplication::translate("confirmation", "Discard the saved state of %1?")
                   .arg(quoted(machineName)),
               QCoreApplication::translate(
                   "confirmation",
                   "The virtual machine boots afresh next time, as if it had been powered off "
                   "while suspended. Unsaved work in the guest is lost."),
               QCoreApplication::translate("confirmation", "Discard Saved State"),
               Role::destructive, std::move(onDiscard), std::move(onClose));
}

}  // namespace confirmation
