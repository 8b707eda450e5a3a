// The road a new user takes, on the real engine: the main window's command opens the sheet, a
// Linux machine is created from an ISO, and running it boots that ISO in QEMU.

#include "TestGuests.h"
#include "TestPrinters.h"
#include "app/MainWindow.h"
#include "library/VMLibrary.h"
#include "runtime/VMRunner.h"
#include "runtime/qemu/QemuEngine.h"
#include "ui/main/ContentView.h"
#include "ui/sheets/NewVMSheet.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

TEST(NewVMSheetOnQemu, CreatedLinuxMachineBootsItsISO) {
    if (const auto reason = test_guests::unavailableReason()) GTEST_SKIP() << reason->toStdString();
    QTemporaryDir folder;
    QTemporaryDir runtimeFolder{"/tmp/hv-run-XXXXXX"};
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtimeFolder.path()));
    const QString iso = folder.filePath("debian, \"netinst\".iso");
    ASSERT_TRUE(QFile::copy(test_guests::haltingISO(), iso));

    QemuEngine engine;
    VMLibrary library(QUrl::fromLocalFile(folder.filePath("HalvernVMs")));
    VMRunner runner(engine, &library);
    MainWindow window(Environment{library, runner, [](const QUrl&) {}});
    window.show();

    window.contentView()->newMachineAction()->trigger();
    NewVMSheet* sheet = window.findChild<NewVMSheet*>();
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    sheet->setMediaURL(QUrl::fromLocalFile(iso));
    sheet->findChild<QPushButton*>("createButton")->click();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(window.findChild<NewVMSheet*>(), nullptr);

    ASSERT_EQ(library.machines().size(), 1);
    const VMListing listing = library.machines().front();
    EXPECT_EQ(listing.metadata.name, "Linux VM");
    EXPECT_EQ(listing.metadata.installerMediaPath, iso);

    const auto instance = runner.instance(listing);
    std::vector<VMRunState> states;
    QObject::connect(instance.get(), &VMInstance::stateChanged,
                     [&] { states.push_back(instance->state()); });
    window.contentView()->openMachine(0);

    // The ISO's GRUB powers the machine off at once: it ran, and then the guest stopped it.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return !states.empty() && !states.back().isActive(); }, 600'000));
    EXPECT_EQ(states.back(), VMRunState::stopped())
        << debugDescription(states.back()).toStdString();
    EXPECT_NE(std::find(states.begin(), states.end(), VMRunState::running()), states.end());
}

}  // namespace
