// Renders a runner window showing a real guest (the GRUB menu test guest in QEMU) to a PNG,
// for the README: halvern_runner_screenshot OUTPUT.png (offscreen; no display needed).
#include "GuestPictures.h"
#include "TestGuests.h"
#include "TestMachines.h"
#include "library/VMLibrary.h"
#include "runtime/VMRunner.h"
#include "runtime/qemu/QemuEngine.h"
#include "ui/display/VirtualMachineHostView.h"
#include "ui/display/VirtualMachineView.h"
#include "ui/runner/VMRunnerWindow.h"

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>

int main(int argc, char** argv) {
    // QApplication picks its platform plugin while it is constructed, so the default has to be in
    // the environment first. A plugin named by the caller is kept; an empty value counts as unset.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fputs("usage: halvern_runner_screenshot OUTPUT.png\n", stderr);
        return 2;
    }
    if (const auto reason = test_guests::unavailableReason()) {
        std::fprintf(stderr, "%s\n", qPrintable(*reason));
        return 1;
    }
    QTemporaryDir folder;
    QTemporaryDir runtime(QStringLiteral("/tmp/hv-shot-XXXXXX"));
    // Set before the engine and the runner exist, so lookups of the variable from then on find the
    // private folder.
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    VMMetadata metadata =
        test_machines::linuxMetadata(QStringLiteral("Debian 12"), test_guests::menuISO());
    metadata.cpuCount = 2;
    metadata.memorySizeInBytes = 4 * bytesPerGB;
    const VMListing listing = test_machines::makeMachine(folder.path(), metadata, 32 * bytesPerGB);

    QemuEngine engine;
    VMLibrary library(QUrl::fromLocalFile(folder.path()));
    VMRunner runner(engine, &library);
    // Locals are destroyed in reverse order: the window goes before the runner, library and engine
    // it was made with, and the temporary folders go last.
    VMRunnerWindow window(library, runner, listing.bundle.url);
    window.show();  // starts the machine
    QTest::qWait(100);
    // Wide enough for the settings summary; the window keeps the display's proportions.
    window.resize(1280, window.height());

    VirtualMachineView* view = window.findChild<VirtualMachineHostView*>()->displayView();
    // The highlight bar of the menu is the sign that the guest has drawn something worth a
    // picture; the view is grabbed again and again until it is found, for up to three minutes.
    const bool shown = QTest::qWaitFor(
        [&] { return guest_pictures::menuHighlightTop(view->grab().toImage()).has_value(); },
        180'000);
    QTest::qWait(1000);  // the menu drawn completely
    // Without the menu the short circuit skips the save, so no picture of an empty display is
    // written.
    const bool saved = shown && window.grab().save(QString::fromLocal8Bit(argv[1]));
    // Done after a failure too, so the guest is not left running. A guest that will not stop is
    // reported but does not change the exit code.
    if (const auto instance = runner.instances().value(listing.bundle.url)) {
        instance->forceStop();
        if (!QTest::qWaitFor([&] { return !instance->state().isActive(); }, 60'000))
            std::fputs("the guest did not stop\n", stderr);
    }
    // Exit code 1 covers both a menu that never showed and a file that could not be written.
    if (!saved) {
        std::fputs("no picture from the guest\n", stderr);
        return 1;
    }
    std::printf("Wrote %s\n", argv[1]);
    return 0;
}
