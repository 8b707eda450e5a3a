#pragma once

#include <QList>
#include <QMenu>
#include <QPointer>

#include <functional>

class ContentView;
class MainWindow;
class QAction;
class RunnerWindowRegistry;
class VMDetailView;

/// The main window's "Machine" menu: every command of the selected machine with its shortcut,
/// enabled exactly when the detail pane offers it, so menu, toolbar and keys never disagree.
class MachineMenu : public QMenu {
    Q_OBJECT

public:
    MachineMenu(ContentView& content, QWidget* parent = nullptr);

private:
    void followPane();
    void sync();
    QAction* addCommand(const char* objectName, const QString& text, const QKeySequence& shortcut,
                        std::function<void(VMDetailView&)> run);

    ContentView& m_content;
    QPointer<VMDetailView> m_pane;
    QMetaObject::Connection m_paneConnection;
    /// Each command with the pane's verdict on whether it is offered now.
    QList<std::pair<QAction*, std::function<bool(const VMDetailView&)>>> m_commands;
};

/// Adds the "Machine", "Window" and "Help" menus after the "Halvern" menu of the main window.
/// showLibrary brings the main window forward; the registry lists the machine windows.
void addApplicationMenus(MainWindow& window, RunnerWindowRegistry& runnerWindows,
                         std::function<void()> showLibrary);
