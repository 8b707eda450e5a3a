#pragma once

#include "RunnerWindowRegistry.h"

#include <QObject>
#include <QUrl>

#include <memory>
#include <optional>

class Engine;
class QAction;
class MainWindow;
class QuitController;
class StandardUpdaterController;
class VMLibrary;
class VMRunner;

/// The application: the one library, the one runner, the main window and the runner windows.
/// They live until the process ends.
class HalvernApp : public QObject {
    Q_OBJECT

public:
    /// Start-up, in order: the library on its folder, the runner, the update controller with
    /// its updater started, then the windows. The library is read once the main window has
    /// painted for the first time (or at an earlier library().reload()); the main window
    /// shows neither empty state until then. engine must outlive this.
    explicit HalvernApp(Engine& engine, std::optional<QUrl> libraryFolder = std::nullopt,
                        RunnerWindowRegistry::Factory runnerWindowFactory = {},
                        QObject* parent = nullptr);
    ~HalvernApp() override;

    VMLibrary& library() const { return *m_library; }
    VMRunner& runner() const { return *m_runner; }
    StandardUpdaterController& updaterController() const { return *m_updaterController; }
    MainWindow& mainWindow() const { return *m_mainWindow; }
    RunnerWindowRegistry& runnerWindows() const { return *m_runnerWindows; }
    QuitController& quitController() const { return *m_quitController; }

    void showMainWindow();

private:
    /// Quit, Check for Updates… and the way back to the main window, for when only runner
    /// windows are open.
    void addRunnerWindowMenu(QWidget& window);

    std::unique_ptr<VMLibrary> m_library;
    std::unique_ptr<VMRunner> m_runner;
    std::unique_ptr<StandardUpdaterController> m_updaterController;
    std::unique_ptr<RunnerWindowRegistry> m_runnerWindows;
    std::unique_ptr<QuitController> m_quitController;
    std::unique_ptr<MainWindow> m_mainWindow;
};
