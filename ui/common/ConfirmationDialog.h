#pragma once

#include <QMessageBox>

#include <functional>

/// A window-modal question before a destructive or irreversible action: a title that stays
/// visible, a message, one action button and Cancel. Shown without blocking (open()); the
/// dialog deletes itself when it closes.
namespace confirmation {

enum class Role { normal, destructive };

/// Another answer besides the action and Cancel.
struct Choice {
    QString text;
    /// The button's object name.
    QString objectName;
    std::function<void()> onChoose;
    Role role = Role::normal;
};

/// onConfirm runs when the action button is pressed, a choice's onChoose when its button is;
/// onClose runs after any button (after those), so the caller can clear its flag.
QMessageBox* ask(QWidget* parent, const QString& objectName, const QString& title,
                 const QString& message, const QString& actionText, Role role,
                 std::function<void()> onConfirm, std::function<void()> onClose = {},
                 QList<Choice> choices = {});

/// A window-modal question with several answers and Cancel; `preferred` (an index into
/// choices) is the default button, for Return. onClose runs after any button.
QMessageBox* choose(QWidget* parent, const QString& objectName, const QString& title,
                    const QString& message, const QList<Choice>& choices, int preferred,
                    std::function<void()> onClose = {});

/// A window-modal notice of a failure, with one "OK" button (object name "okButton").
QMessageBox* inform(QWidget* parent, const QString& objectName, const QString& title,
                    const QString& message);

/// "Move “name” to the Trash?", and what a refusal leads to: where the volume has no Trash,
/// offerPermanentDelete runs once this dialog has gone; any other failure is told, with
/// leftWhereItIs under it. moveToTrash throws Error.
QMessageBox* askMoveToTrash(QWidget* parent, const QString& name, const QString& message,
                            const QString& leftWhereItIs, std::function<void()> moveToTrash,
                            std::function<void()> offerPermanentDelete);
/// "“name” can't be moved to the Trash.", offering to delete it for good.
QMessageBox* askPermanentDelete(QWidget* parent, const QString& name, const QString& message,
                                std::function<void()> deletePermanently);

/// “name” with the curly quotes the dialogs use.
QString quoted(const QString& name);

/// "Do you want to force “name” to power off?"
QString forceStopTitle(const QString& machineName);
/// The question before Force Stop, the same wherever it is asked.
QMessageBox* askForceStop(QWidget* parent, const QString& objectName, const QString& machineName,
                          std::function<void()> onForceStop, std::function<void()> onClose = {});
/// The question before Discard Saved State, the same wherever it is asked.
QMessageBox* askDiscardSavedState(QWidget* parent, const QString& objectName,
                                  const QString& machineName, std::function<void()> onDiscard,
                                  std::function<void()> onClose = {});

}  // namespace confirmation
