#pragma once

#include <QObject>

class QMessageBox;

/// Message boxes size themselves to their text, and a short text leaves the window manager too
/// little room for the title ("Abou…lvern"). Installed on the application, this widens every
/// message box as it is shown until its window title fits beside the window's buttons.
class TitleFit : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    /// The width a window needs for its title bar to show title whole.
    static int widthForTitle(const QString& title);
    /// Widens box so its layout is at least widthForTitle(its title); narrower never.
    static void widen(QMessageBox* box);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};
