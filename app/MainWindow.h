#pragma once

#include "ui/common/Environment.h"

#include <QMainWindow>

class ContentView;
class QMenu;

/// The main window: the machine list and detail pane, and the menu bar.
class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(const Environment& environment, QWidget* parent = nullptr);

    ContentView* contentView() const { return m_contentView; }

    /// The "Halvern" menu. The application-information group (about, update check) goes at its
    /// top, before applicationInfoSeparator(); quitting stays last.
    QMenu* applicationMenu() const { return m_applicationMenu; }
    QAction* applicationInfoSeparator() const { return m_applicationInfoSeparator; }
    QAction* quitAction() const { return m_quitAction; }
    /// "Full Screen" (F11) for this window.
    QAction* fullScreenAction() const { return m_fullScreenAction; }

    static inline const QSize minimumContentSize{720, 460};
    static inline const QSize defaultSize{820, 700};

protected:
    void changeEvent(QEvent* event) override;

private:
    ContentView* m_contentView;
    QMenu* m_applicationMenu;
    QAction* m_applicationInfoSeparator;
    QAction* m_quitAction;
    QAction* m_fullScreenAction;
};
