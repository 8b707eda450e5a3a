/*
 * Runs complete installation attempts against the scripted engine and compares the recorded
 * phases, the files in the bundle, the stored settings and the library's list. The script has to
 * be set before the attempt starts. The expected files show the order of work: disk image,
 * hardware model and machine identifier, auxiliary storage and settings, then validation and the
 * engine's installer. A failure leaves the files of earlier steps in place with needsInstall still
 * true, and the library does not list the machine until a later success reloads it.
 */
#include "InstallerFixture.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <limits>
#include <thread>

namespace {

using Phase = MacInstaller::Phase;

class MacInstallerTest : public InstallerFixture {};

// A file that cannot be opened reads as empty, so a missing file fails the comparison that follows
// instead of stopping the test.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A missing or unparsable file gives an empty object, in which needsInstall reads as false. Checks
// for false therefore rely on another key, such as the name, to show that the file was really
// read.
QJsonObject readConfig(const QString& bundlePath) {
    return QJsonDocument::fromJson(readFile(bundlePath + "/Config.json")).object();
}

TEST_F(MacInstallerTest, SuccessfulInstallationWritesTheMachineAndLists) {
    // A repeated fraction must not notify twice.
    engine->installerScript.progress = {0.0, 0.5, 0.5, 1.0};
    // Pairs each change of observation with the phase at that moment, which fixes the order
    // between the two signals.
    std::vector<std::pair<bool, Phase>> observation;
    QObject::connect(installer.get(), &MacInstaller::progressObservationChanged,
                     [&](bool observing) {
                         observation.push_back({observing, installer->phase()});
                     });

    installAndWait(request());

    // Four reported fractions give three installing phases, because the second 0.5 changes
    // nothing.
    EXPECT_EQ(phases, (std::vector<Phase>{Phase::preparing(), Phase::installing(0.0),
                                          Phase::installing(0.5), Phase::installing(1.0),
                                          Phase::finished()}));
    // Observed from the start of the engine's installer; released before the final phase.
    ASSERT_EQ(observation.size(), 2u);
    EXPECT_TRUE(observation[0].first);
    EXPECT_EQ(observation[0].second, Phase::installing(0.0));
    EXPECT_FALSE(observation[1].first);
    EXPECT_EQ(observation[1].second, Phase::installing(1.0));
    EXPECT_FALSE(installer->isObservingProgress());

    const QString bundle = root + "/Sonoma.halvern";
    EXPECT_EQ(bundleFiles("Sonoma.halvern"),
              (QStringList{"AuxiliaryStorage", "Config.json", "Disk.img", "HardwareModel",
                           "MachineIdentifier"}));
    // This is the file's length, 137438953472 bytes, not the space it takes up on the disk.
    EXPECT_EQ(QFileInfo(bundle + "/Disk.img").size(), qint64(128 * GiB));
    EXPECT_EQ(readFile(bundle + "/HardwareModel"), requirements.hardwareModel.dataRepresentation());
    // The test has no expected identifier to compare with, so it only checks that the stored bytes
    // can be read back as one.
    EXPECT_TRUE(
        MacMachineIdentifier::fromDataRepresentation(readFile(bundle + "/MachineIdentifier")));

    const QJsonObject config = readConfig(bundle);
    EXPECT_EQ(config["name"].toString(), "Sonoma");
    EXPECT_EQ(config["guestOS"].toString(), "macOS");
    EXPECT_FALSE(config["needsInstall"].toBool());
    EXPECT_FALSE(config.contains("installerMediaPath"));
    EXPECT_TRUE(config["dynamicResolution"].toBool());

    ASSERT_EQ(library->machines().size(), 1);
    EXPECT_EQ(library->machines().front().bundle.path(), bundle);

    // The engine validated a Mac configuration of the stored platform files, and installed
    // from the chosen image into the machine made from it.
    ASSERT_EQ(engine->validatedConfigurations().size(), 1u);
    // std::get throws if the configuration holds another kind of platform, which fails the test
    // here.
    const auto& platform =
        std::get<MacPlatform>(*engine->validatedConfigurations().front().platform);
    EXPECT_EQ(platform.hardwareModel, requirements.hardwareModel);
    EXPECT_EQ(platform.machineIdentifier.dataRepresentation(),
              readFile(bundle + "/MachineIdentifier"));
    EXPECT_EQ(platform.auxiliaryStorage.url.toLocalFile(), bundle + "/AuxiliaryStorage");
    ASSERT_NE(engine->lastMachine(), nullptr);
    EXPECT_EQ(engine->lastMachine()->configuration(), engine->validatedConfigurations().front());
}

// The phases must be the same, and in the same order, as when progress is reported on the main
// thread.
TEST_F(MacInstallerTest, ProgressReportedFromAnotherThreadReachesThePhase) {
    engine->installerScript.reportsFromAnotherThread = true;
    installAndWait(request());

    EXPECT_EQ(phases, (std::vector<Phase>{Phase::preparing(), Phase::installing(0.0),
                                          Phase::installing(0.5), Phase::installing(1.0),
                                          Phase::finished()}));
}

// CPU count and memory are raised independently, each to the larger of request and minimum: 2 CPUs
// with 32 GiB are stored as 4 CPUs with 32 GiB.
TEST_F(MacInstallerTest, ImageMinimumsRaiseSmallerRequestsInTheSettings) {
    struct Case {
        int64_t cpus;
        uint64_t memory;
        int64_t storedCPUs;
        uint64_t storedMemory;
    };
    // Set once for all cases, since the loop keeps the same engine and does not call startOver.
    engine->restoreImage->mostFeaturefulSupportedConfiguration->minimumSupportedCPUCount = 4;
    engine->restoreImage->mostFeaturefulSupportedConfiguration->minimumSupportedMemorySize =
        8 * GiB;
    const std::vector<Case> cases{
        {1, 1 * GiB, 4, 8 * GiB},
        {6, 16 * GiB, 6, 16 * GiB},
        {2, 32 * GiB, 4, 32 * GiB},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        // A name of its own gives each case its own bundle folder, so the settings read below
        // belong to this attempt.
        MacInstaller::Request r = request(QStringLiteral("Case %1").arg(i));
        r.cpuCount = c.cpus;
        r.memoryBytes = c.memory;
        installAndWait(r);
        ASSERT_EQ(installer->phase(), Phase::finished());

        const QJsonObject config = readConfig(root + QStringLiteral("/Case %1.halvern").arg(i));
        EXPECT_EQ(config["cpuCount"].toInteger(), c.storedCPUs) << "case " << i;
        EXPECT_EQ(uint64_t(config["memorySizeInBytes"].toInteger()), c.storedMemory)
            << "case " << i;
    }
}

// The rows are ordered by how far the attempt gets, so the expected files grow from none to the
// full set.
TEST_F(MacInstallerTest, FailuresLeaveWhatWasWrittenAndDoNotReload) {
    const Error platformError(
        QStringLiteral("Halvern.TestEngine"), 7,
        QStringLiteral("The installation was interrupted."), {},
        std::make_shared<const Error>(QStringLiteral("POSIX"), 28,
                                      QStringLiteral("No space left on device")));
    struct Case {
        const char* what;
        // Receives the engine and the request of the current case, so a row can make either of
        // them cause the failure.
        std::function<void(TestEngine&, MacInstaller::Request&)> arrange;
        QString message;
        QStringList files;  // empty: no bundle folder at all
    };
    const QString unsupported =
        QStringLiteral("This computer can't run the selected macOS configuration.");
    const std::vector<Case> cases{
        {"image cannot be loaded",
         [&](TestEngine& e, auto&) { e.restoreImageError = platformError; },
         "The installation was interrupted. (No space left on device)",
         {}},
        {"no supported configuration",
         [](TestEngine& e, auto&) { e.restoreImage->mostFeaturefulSupportedConfiguration.reset(); },
         unsupported,
         {}},
        {"hardware model not supported",
         [](TestEngine& e, auto&) { e.macHardwareSupported = false; },
         unsupported,
         {}},
        {"disk cannot be sized",
         [](TestEngine&, MacInstaller::Request& r) {
             // 2^64 - 1 bytes is beyond the range of a signed 64-bit file size. Sizing fails after
             // Disk.img has been created, which is why that file alone remains.
             r.diskBytes = std::numeric_limits<uint64_t>::max();
         },
         "The disk image “Disk.img” couldn't be sized. (File too large)",
         {"Disk.img"}},
        {"auxiliary storage cannot be created",
         [&](TestEngine& e, auto&) { e.createAuxiliaryStorageError = platformError; },
         "The installation was interrupted. (No space left on device)",
         {"Disk.img", "HardwareModel", "MachineIdentifier"}},
        {"configuration does not validate",
         [](TestEngine& e, auto&) {
             // Config.json is among the files left behind, so the settings are written before the
             // engine validates the configuration.
             e.validationError = Error(QStringLiteral("Halvern.TestEngine"), 1,
                                       QStringLiteral("Too little memory."));
         },
         "The virtual machine configuration is invalid: Too little memory.",
         {"AuxiliaryStorage", "Config.json", "Disk.img", "HardwareModel", "MachineIdentifier"}},
        {"engine installer fails",
         [&](TestEngine& e, auto&) { e.installerScript.error = platformError; },
         "The installation was interrupted. (No space left on device)",
         {"AuxiliaryStorage", "Config.json", "Disk.img", "HardwareModel", "MachineIdentifier"}},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The case's text serves as the folder name, so leftovers of earlier cases stay out of
        // this library.
        startOver(QString::fromLatin1(c.what));

        MacInstaller::Request r = request();
        // Has to follow startOver, which replaces the engine, and come before the attempt reads
        // the script.
        c.arrange(*engine, r);
        testing::internal::CaptureStdout();
        installAndWait(r);
        const std::string report = testing::internal::GetCapturedStdout();

        EXPECT_EQ(installer->phase(), Phase::failed(c.message));
        EXPECT_FALSE(installer->isObservingProgress());
        // The first 21 characters end at the space after "failed", just before the dash; the full
        // format is covered by the report's own tests.
        EXPECT_EQ(QString::fromStdString(report).section('\n', 0, 0).left(21),
                  "macOS install failed ");
        // Holds even where a complete bundle is on disk, because a failed attempt does not reload
        // the library.
        EXPECT_TRUE(library->machines().isEmpty());
        if (c.files.isEmpty()) {
            EXPECT_FALSE(QFileInfo::exists(root + "/Sonoma.halvern"));
        } else {
            EXPECT_EQ(bundleFiles("Sonoma.halvern"), c.files);
        }
        // The flag is written as true first and cleared only by success, so an interrupted machine
        // is still marked as not installed.
        if (c.files.contains("Config.json")) {
            EXPECT_TRUE(readConfig(root + "/Sonoma.halvern")["needsInstall"].toBool());
        }
    }
}

TEST_F(MacInstallerTest, NextAttemptAfterAFailureGetsTheNextNumberedFolder) {
    engine->installerScript.error =
        Error(QStringLiteral("Halvern.TestEngine"), 3, QStringLiteral("Failed."));
    // Keeps the expected failure report out of the test's output; the captured text is discarded.
    testing::internal::CaptureStdout();
    installAndWait(request());
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(installer->phase(), Phase::failed("Failed."));

    // The same installer and engine are used again, so this also shows that a failed attempt does
    // not block the next one.
    engine->installerScript.error.reset();
    // Without this, front() below would be the first attempt's phase.
    phases.clear();
    installAndWait(request());

    EXPECT_EQ(phases.front(), Phase::preparing());
    EXPECT_EQ(installer->phase(), Phase::finished());
    // Both folders are counted. This also guards the lookups below, which dereference their
    // results directly.
    ASSERT_EQ(library->machines().size(), 2);
    EXPECT_FALSE(
        library->listing(QUrl::fromLocalFile(root + "/Sonoma 2.halvern"))->metadata.needsInstall);
    // The half-made first machine shows up now that the library reloaded, still to be installed.
    EXPECT_TRUE(
        library->listing(QUrl::fromLocalFile(root + "/Sonoma.halvern"))->metadata.needsInstall);
}

TEST_F(MacInstallerTest, ProgressAfterTheInstallerIsGoneIsDropped) {
    // Keeps the attempt busy until the test ends it. With no scripted progress, the only
    // installing phase is the initial 0.0.
    engine->installerScript.completesAutomatically = false;
    engine->installerScript.progress = {};
    installer->install(request(), *library);
    // The engine's installer is created some time after install returns, so the event loop has to
    // run first.
    ASSERT_TRUE(QTest::qWaitFor([&] { return engine->lastInstaller() != nullptr; }, 5000));
    ASSERT_TRUE(installer->isObservingProgress());
    // A second call while busy starts nothing.
    installer->install(request(QStringLiteral("Other")), *library);
    EXPECT_FALSE(QFileInfo::exists(root + "/Other.halvern"));

    TestMacOSInstaller* platformInstaller = engine->lastInstaller();
    // Reported on another thread: the change reaches the main thread only after the sheet
    // (and its installer) are gone.
    std::thread reporter([platformInstaller] { platformInstaller->report(0.25); });
    // Joining before the reset ensures that report has finished using the engine's installer,
    // which is released along with the attempt.
    reporter.join();
    installer.reset();
    // Gives the change posted by the other thread its chance to arrive. Objects waiting for
    // deleteLater need the explicit call that follows, because processEvents does not delete them
    // here.
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The 0.25 must not have been recorded, so the last phase is still the one from the start.
    EXPECT_EQ(phases.back(), Phase::installing(0.0));
    // The engine's installer went with the attempt.
    EXPECT_EQ(engine->lastInstaller(), nullptr);
}

}  // namespace
