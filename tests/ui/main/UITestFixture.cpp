/*
 * Builds a complete test world on disk for each test and tears it down again. The home and runtime
 * folders must be redirected before the library and runner exist, because machines, Trash and run
 * records would otherwise land in the user's own folders. Machines are then written as real
 * bundles and read back through the library, so a test sees what the application would load.
 * Events are drained on request, since much of the interface's work is queued.
 */
#include "UITestFixture.h"

#include "library/LocalChoices.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

void UITestFixture::SetUp() {
    ASSERT_TRUE(temp.isValid());
    qputenv("HOME", QFile::encodeName(temp.filePath("home")));
    qputenv("XDG_DATA_HOME", QFile::encodeName(temp.filePath("home/.local/share")));
    QDir().mkpath(temp.filePath("home/.local/share"));
    // Machine records of this test's own: none of another test program's runs show here.
    QDir().mkpath(temp.filePath("run"));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(temp.filePath("run")));
    libraryPath = temp.filePath("home/HalvernVMs");
    library = std::make_unique<VMLibrary>(QUrl::fromLocalFile(libraryPath));
    runner = std::make_unique<VMRunner>(engine, library.get());
}

void UITestFixture::TearDown() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->isVisible()) w->close();
    }
    // Deferred deletions from the closed windows run here, while the runner and library those
    // windows refer to still exist.
    processEvents();
    // The runner was given a raw pointer to the library, so it has to go first.
    runner.reset();
    library.reset();
}

VMListing UITestFixture::addMachine(const QString& name, const MachineOptions& options) {
    VMMetadata m;
    m.name = name;
    m.guestOS = options.guestOS;
    m.cpuCount = options.cpuCount;
    m.memorySizeInBytes = options.memorySizeInBytes;
    m.displayWidthInPixels = options.width;
    m.displayHeightInPixels = options.height;
    m.pixelsPerInch = options.pixelsPerInch;
    m.needsInstall = options.needsInstall;
    m.dynamicResolution = options.dynamicResolution;
    if (!options.installerFileName.isEmpty()) {
        const QString path = temp.filePath(options.installerFileName);
        m.installerMediaPath = path;
        if (options.writeInstallerFile) {
            QFile iso(path);
            EXPECT_TRUE(iso.open(QIODevice::WriteOnly));
            iso.write("installer");
        }
    }
    VMBundle bundle{library->uniqueBundleURL(name)};
    bundle.createDirectory();
    if (options.diskBytes) bundle.createDiskImage(*options.diskBytes);
    // Config.json goes in after the folder exists and before the reload, which is what makes the
    // library list the new machine.
    bundle.writeMetadata(m);
    // Made as the New VM sheet makes a machine, its installer chosen here.
    if (m.installerMediaPath && options.installerChosenHere)
        local_choices::chooseInstaller(bundle.url, *m.installerMediaPath);
    library->reload();
    return listing(name);
}

VMListing UITestFixture::listing(const QString& name) const {
    for (const VMListing& l : library->machines()) {
        if (l.metadata.name == name) return l;
    }
    // The test is marked failed but goes on with an empty listing, so later failures may only
    // follow from this one.
    ADD_FAILURE() << "no machine named " << name.toStdString();
    return {};
}

Environment UITestFixture::environment() {
    return Environment{*library, *runner, [this](const QUrl& url) { openedRunnerWindows << url; }};
}

TestVirtualMachine* UITestFixture::engineMachine(const QUrl& bundleURL) const {
    const auto instance = runner->instances().value(bundleURL);
    if (!instance || !instance->virtualMachine()) return nullptr;
    return dynamic_cast<TestVirtualMachine*>(instance->virtualMachine().get());
}

void UITestFixture::processEvents() {
    // One pass can queue more work, such as a completion that closes a dialog; five passes let
    // short chains settle without waiting on a timer.
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
}

void UITestFixture::clickButton(QWidget* dialog, const QString& buttonObjectName) {
    ASSERT_NE(dialog, nullptr);
    auto* button = dialog->findChild<QAbstractButton*>(buttonObjectName);
    ASSERT_NE(button, nullptr) << buttonObjectName.toStdString();
    button->click();
    processEvents();
}
