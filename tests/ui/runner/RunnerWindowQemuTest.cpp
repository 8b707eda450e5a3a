// The runner window with the real engine (QEMU under TCG here): slow, so one test.
#include "GuestPictures.h"
#include "TestGuests.h"
#include "TestMachines.h"
#include "VMLibrary.h"
#include "VMRunner.h"
#include "display/VirtualMachineHostView.h"
#include "display/VirtualMachineView.h"
#include "qemu/QemuEngine.h"
#include "runner/VMRunnerContent.h"
#include "runner/VMRunnerWindow.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QMessageBox>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace {

constexpr int kStartTimeout = 120'000;
constexpr int kFirstFrameTimeout = 180'000;
constexpr int kStopTimeout = 60'000;

}  // namespace

TEST(RunnerWindowQemuTest, ShowsTheGuestAndClosingItAsksThenForcesItOff) {
    if (const auto reason = test_guests::unavailableReason()) GTEST_SKIP() << reason->toStdString();
    QTemporaryDir folder;
    QTemporaryDir runtimeFolder("/tmp/hv-run-XXXXXX");
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtimeFolder.path()));
    const VMListing made = test_machines::makeMachine(
        folder.path(), test_machines::linuxMetadata("Menu guest", test_guests::menuISO()));

    QemuEngine engine;
    VMLibrary library(QUrl::fromLocalFile(folder.path()));
    VMRunner runner(engine, &library);
    QPointer<VMRunnerWindow> window = new VMRunnerWindow(library, runner, made.bundle.url);
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->show();  // opening the window of a stopped machine starts it

    const auto instance = runner.instances().value(made.bundle.url);
    ASSERT_TRUE(instance);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !(instance->state() == VMRunState::starting()); },
                                kStartTimeout));
    ASSERT_EQ(instance->state(), VMRunState::running());
    VirtualMachineView* view = window->findChild<VirtualMachineHostView*>()->displayView();
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return guest_pictures::menuHighlightTop(view->grab().toImage()).has_value(); },
        kFirstFrameTimeout))
        << "the guest's menu is not on screen";

    EXPECT_FALSE(window->close());
    auto* dialog = window->findChild<QMessageBox*>(QStringLiteral("closeConfirmation"));
    ASSERT_NE(dialog, nullptr);
    dialog->findChild<QAbstractButton*>(QStringLiteral("confirmButton"))->click();
    QApplication::processEvents();
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.isNull(); }, 5000)) << "window stays open";
    EXPECT_TRUE(QTest::qWaitFor([&] { return instance->state() == VMRunState::stopped(); },
                                kStopTimeout));
    EXPECT_EQ(instance->virtualMachine()->state(), VirtualMachine::State::stopped);
}
