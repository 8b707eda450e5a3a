#pragma once

#include "TestEngine.h"
#include "library/VMLibrary.h"
#include "runtime/VMRunner.h"
#include "ui/common/Environment.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>

/// A real library folder in a temporary home (HOME and XDG_DATA_HOME point inside it, so the
/// Trash is a temporary one too), the scripted engine behind a real runner, and an environment
/// that records which runner windows the views asked for.
class UITestFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    struct MachineOptions {
        GuestOS guestOS = GuestOS::linux;
        int64_t cpuCount = 2;
        uint64_t memorySizeInBytes = 4 * bytesPerGB;
        int64_t width = 1920;
        int64_t height = 1080;
        int64_t pixelsPerInch = 80;
        bool needsInstall = true;
        /// Relative to the temporary folder; an installer file is written there. Empty: none.
        QString installerFileName = QStringLiteral("installer.iso");
        bool writeInstallerFile = true;
        /// As made by the New VM sheet; false: as a bundle from elsewhere names it.
        bool installerChosenHere = true;
        bool dynamicResolution = false;
        /// The logical size of a sparse Disk.img; none writes no disk image.
        std::optional<uint64_t> diskBytes = 64 * bytesPerGB;
    };

    /// Writes a bundle (Config.json, sparse Disk.img, installer file) and reloads the library.
    VMListing addMachine(const QString& name, const MachineOptions& options);
    VMListing addMachine(const QString& name) { return addMachine(name, MachineOptions{}); }
    VMListing listing(const QString& name) const;

    Environment environment();
    /// The engine machine of the bundle's kept instance; null when there is none.
    TestVirtualMachine* engineMachine(const QUrl& bundleURL) const;

    /// Lets queued work (engine completions, deferred dialogs) run.
    static void processEvents();
    /// The visible top-level widget of that type and object name; null when none.
    template <typename T>
    static T* findWindow(const QString& objectName) {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* t = qobject_cast<T*>(w); t && t->isVisible() && t->objectName() == objectName)
                return t;
        }
        return nullptr;
    }
    /// Clicks the named button of a dialog and lets the consequences run.
    static void clickButton(QWidget* dialog, const QString& buttonObjectName);

    QTemporaryDir temp;
    QString libraryPath;
    TestEngine engine;
    std::unique_ptr<VMLibrary> library;
    std::unique_ptr<VMRunner> runner;
    QList<QUrl> openedRunnerWindows;
};
