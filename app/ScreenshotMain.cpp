// Renders the main window with a few machines to a PNG, for the README, and optionally a second
// one with the Machine menu open. The machines live in a temporary library folder; nothing is
// started.

#include "FirstPaintProbe.h"
#include "HalvernApp.h"
#include "MainWindow.h"
#include "library/VMLibrary.h"
#include "runtime/MachineDuplicate.h"
#include "runtime/VMSnapshots.h"
#include "runtime/qemu/QemuEngine.h"
#include "ui/main/ContentView.h"
#include "ui/main/VMDetailView.h"

#include <QApplication>
#include <QFile>
#include <QLocale>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>

#include <cstdio>

namespace {

VMBundle addMachine(VMLibrary& library, const QString& installerFolder, const QString& name,
                    GuestOS guestOS, int64_t cpus, uint64_t memoryGB, uint64_t diskGB,
                    bool needsInstall) {
    VMMetadata m;
    m.name = name;
    m.guestOS = guestOS;
    m.cpuCount = cpus;
    m.memorySizeInBytes = memoryGB * bytesPerGB;
    m.displayWidthInPixels = 1920;
    m.displayHeightInPixels = 1080;
    m.pixelsPerInch = 80;
    m.needsInstall = needsInstall;
    m.dynamicResolution = guestOS == GuestOS::linux;
    if (guestOS == GuestOS::linux) {
        const QString iso = installerFolder + QLatin1Char('/') +
                            name.section(QLatin1Char(' '), 0, 0).toLower() +
                            QStringLiteral("-installer.iso");
        QFile file(iso);
        if (file.open(QIODevice::WriteOnly)) file.write("iso");
        m.installerMediaPath = iso;
    }
    VMBundle bundle{library.uniqueBundleURL(name)};
    bundle.createDirectory();
    bundle.createDiskImage(diskGB * bytesPerGB);
    bundle.writeMetadata(m);
    return bundle;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    // The picture shows a typical English desktop, whatever the locale of the machine making it.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    QStringList args = QApplication::arguments();
    // With --snapshots, the one picture is the Snapshots section of a machine that has some.
    const bool snapshotSection = args.removeAll(QStringLiteral("--snapshots")) > 0;
    if (args.size() != 2 && args.size() != 3) {
        std::fputs(
            "usage: halvern_screenshot OUTPUT.png [MENU-OUTPUT.png] | OUTPUT.png --snapshots\n",
            stderr);
        return 2;
    }
    QTemporaryDir temp;
    if (!temp.isValid()) return 1;
    qputenv("XDG_DATA_HOME", QFile::encodeName(temp.filePath("share")));

    QemuEngine engine;
    HalvernApp app(engine, QUrl::fromLocalFile(temp.filePath("HalvernVMs")));
    VMLibrary& library = app.library();
    const VMBundle debian = addMachine(library, temp.path(), QStringLiteral("Debian 12"),
                                       GuestOS::linux, 2, 4, 64, false);
    addMachine(library, temp.path(), QStringLiteral("Fedora Workstation"), GuestOS::linux, 4, 8,
               128, true);
    addMachine(library, temp.path(), QStringLiteral("macOS Sonoma"), GuestOS::macOS, 4, 8, 128,
               false);
    addMachine(library, temp.path(), QStringLiteral("Ubuntu 24.04"), GuestOS::linux, 2, 4, 64,
               true);
    try {
        VMSnapshots snapshots(debian);
        snapshots.take(QStringLiteral("Fresh install"));
        // Nothing runs here, so the state file stands in for the one a running machine's
        // snapshot with memory holds.
        VMSnapshots::Pending running =
            snapshots.prepareLive(QStringLiteral("Before the upgrade to Debian 13"), true);
        QFile state(snapshots.savedStatePath(running.snapshot));
        if (!state.open(QIODevice::WriteOnly) || state.write("state") < 0) return 1;
        state.close();
        snapshots.completeLive(running);
        snapshots.take(VMSnapshots::defaultName());
        // And a linked clone of it, which a duplicate of the machine is at once.
        const VMBundle copy{library.uniqueBundleURL(QStringLiteral("Debian 12 copy"))};
        copy.createDirectory();
        machine_duplicate::linkMachine(debian, copy, QStringLiteral("Debian 12 copy"));
    } catch (const Error& error) {
        std::fprintf(stderr, "%s\n", qPrintable(error.localizedDescription()));
        return 1;
    }
    // Read once everything is in place: the window shows the library as its first scan found it.
    library.reload();
    app.mainWindow().contentView()->setSelection(
        snapshotSection ? debian.url : library.machines()[2].bundle.url);

    const QString output = args.at(1);
    const QString menuOutput = args.size() == 3 ? args.at(2) : QString();
    int status = 0;
    const auto save = [&status](const QPixmap& picture, const QString& path) {
        if (!picture.save(path)) {
            std::fprintf(stderr, "could not write %s\n", qPrintable(path));
            status = 1;
        }
    };
    MainWindow& window = app.mainWindow();
    new FirstPaintProbe(&window, [&] {
        if (snapshotSection) {
            QWidget* pane = window.contentView()->detailView();
            auto* section =
                pane ? pane->findChild<QWidget*>(QStringLiteral("snapshotsSection")) : nullptr;
            auto* list = section ? section->findChild<QTreeWidget*>() : nullptr;
            if (!list || list->topLevelItemCount() < 2) {
                std::fputs("the machine's snapshots are not on screen\n", stderr);
                status = 1;
                QCoreApplication::quit();
                return;
            }
            list->topLevelItem(1)->setSelected(true);
            save(section->grab(), output);
            QCoreApplication::quit();
            return;
        }
        save(window.grab(), output);
        if (menuOutput.isEmpty()) {
            QCoreApplication::quit();
            return;
        }
        // A menu is a window of its own: draw it over the main window where it opened.
        auto* menu = window.findChild<QMenu*>(QStringLiteral("machineMenu"));
        window.menuBar()->setActiveAction(menu->menuAction());
        QTimer::singleShot(200, &window, [&, menu] {
            QPixmap picture = window.grab();
            QPainter painter(&picture);
            painter.drawPixmap(window.mapFromGlobal(menu->pos()), menu->grab());
            painter.end();
            save(picture, menuOutput);
            QCoreApplication::quit();
        });
    });
    app.showMainWindow();
    application.exec();
    return status;
}
