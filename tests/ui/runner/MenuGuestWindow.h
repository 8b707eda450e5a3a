#pragma once

// The menu guest for the runner window's tests against a real QEMU: a library of its own,
// private runtime files, and the machine's window opened as the registry opens it.

#include "TestGuests.h"
#include "TestMachines.h"
#include "library/VMLibrary.h"
#include "runtime/VMRunner.h"
#include "runtime/qemu/QemuEngine.h"
#include "ui/runner/VMRunnerWindow.h"

#include <QByteArray>
#include <QFile>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

/// Made only once test_guests::unavailableReason() has said the guest can be built.
class MenuGuestWindow {
public:
    static constexpr int startTimeout = 120'000;

    MenuGuestWindow()
        : m_previousRuntime(qgetenv("XDG_RUNTIME_DIR")),
          m_hadRuntime(qEnvironmentVariableIsSet("XDG_RUNTIME_DIR")) {
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtimeFolder.path()));
        made = test_machines::makeMachine(
            folder.path(), test_machines::linuxMetadata("Menu guest", test_guests::menuISO()));
        library.reload();
    }

    ~MenuGuestWindow() {
        if (m_hadRuntime) {
            qputenv("XDG_RUNTIME_DIR", m_previousRuntime);
        } else {
            qunsetenv("XDG_RUNTIME_DIR");
        }
    }

    MenuGuestWindow(const MenuGuestWindow&) = delete;
    MenuGuestWindow& operator=(const MenuGuestWindow&) = delete;

    /// Opens the machine's window in `runner` (showing it starts or resumes the machine) and
    /// waits until the machine runs. `window` is set even when that fails.
    ::testing::AssertionResult openUntilRunning(VMRunner& runner, QPointer<VMRunnerWindow>& window,
                                                Qt::WindowStates states = Qt::WindowNoState) {
        window = new VMRunnerWindow(library, runner, made.bundle.url);
        window->setAttribute(Qt::WA_DeleteOnClose);
        window->setWindowState(states);
        window->show();
        const auto instance = runner.instances().value(made.bundle.url);
        if (!instance) return ::testing::AssertionFailure() << "the window made no instance";
        const bool ended = QTest::qWaitFor(
            [&] { return instance->state().kind() != VMRunState::Kind::starting; }, startTimeout);
        if (instance->state() == VMRunState::running()) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << (ended ? "the machine is " : "still starting: ")
                                             << debugDescription(instance->state()).toStdString();
    }

    QTemporaryDir folder;
    QTemporaryDir runtimeFolder{"/tmp/hv-run-XXXXXX"};
    VMListing made;
    QemuEngine engine;
    VMLibrary library{QUrl::fromLocalFile(folder.path())};

private:
    QByteArray m_previousRuntime;
    bool m_hadRuntime;
};
