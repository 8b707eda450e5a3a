/*
 * Gives installer tests a fresh engine, library and installer for a test or for one case of a
 * table. SetUp calls startOver, which builds the three and hooks up the phase recording. A test
 * then adjusts the engine's script, runs installAndWait, which spins the event loop until the
 * installer is no longer busy, and inspects phases, the library and the bundle's files.
 */
#pragma once

#include "TestEngine.h"
#include "TestPrinters.h"
#include "install/MacInstaller.h"
#include "library/VMLibrary.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <vector>

inline void PrintTo(const MacInstaller::Phase& phase, std::ostream* os) {
    // Indexed by the numeric value of the kind, so the names must stay in the order of
    // Phase::Kind.
    static const char* const names[]{"idle", "preparing", "installing", "failed", "finished"};
    *os << names[int(phase.kind)];
    if (phase.kind == MacInstaller::Phase::Kind::installing) *os << "(" << phase.fraction << ")";
    if (phase.kind == MacInstaller::Phase::Kind::failed)
        *os << "(\"" << phase.message.toStdString() << "\")";
}

/// A library in a temporary folder, a scripted engine offering a supported image, and an
/// installer whose phase changes are recorded.
class InstallerFixture : public ::testing::Test {
protected:
    static constexpr uint64_t GiB = TestEngine::GiB;

    void SetUp() override {
        ASSERT_TRUE(temp.isValid());
        qputenv("HOME", QFile::encodeName(temp.filePath("home")));
        startOver(QStringLiteral("HalvernVMs"));
    }

    /// A new engine, library folder and installer, for one more case of a table.
    void startOver(const QString& folderName) {
        // The old installer was built on a reference to the old engine, so it has to go before
        // that engine is replaced.
        installer.reset();
        root = temp.filePath(folderName);
        engine = std::make_unique<TestEngine>();
        engine->restoreImage = MacOSRestoreImage{{}, requirements};
        library = std::make_unique<VMLibrary>(QUrl::fromLocalFile(root));
        installer = std::make_unique<MacInstaller>(*engine);
        phases.clear();
        QObject::connect(installer.get(), &MacInstaller::phaseChanged,
                         [this](const MacInstaller::Phase& phase) { phases.push_back(phase); });
    }

    // The defaults equal the image's minimums of 2 CPUs and 4 GiB, so they pass through unraised.
    MacInstaller::Request request(const QString& name = QStringLiteral("Sonoma")) const {
        return {name,      2,    4 * GiB,
                128 * GiB, 1920, 1080,
                80,        true, QUrl::fromLocalFile(temp.filePath("Restore.ipsw"))};
    }

    /// Starts an attempt and waits until it has ended.
    void installAndWait(const MacInstaller::Request& r) {
        installer->install(r, *library);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !installer->phase().isBusy(); }, 5000))
            << "the attempt did not end";
    }

    QStringList bundleFiles(const QString& bundleName) const {
        return QDir(root + "/" + bundleName).entryList(QDir::Files, QDir::Name);
    }

    // Members are destroyed in reverse order: the installer goes before the library and engine it
    // uses, and the folder goes last.
    QTemporaryDir temp;
    QString root;
    MacOSConfigurationRequirements requirements{MacHardwareModel(QStringLiteral("VirtualMac2,1")),
                                                2, 4 * GiB};
    std::unique_ptr<TestEngine> engine;
    std::unique_ptr<VMLibrary> library;
    std::unique_ptr<MacInstaller> installer;
    std::vector<MacInstaller::Phase> phases;
};
