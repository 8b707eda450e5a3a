#include "FakeUpdater.h"
#include "update/UpdaterViewModel.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>

namespace {

void deliverMainThreadTasks() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

TEST(UpdaterViewModel, TheInitialReportArrivesOnTheMainThreadWithoutAFurtherChange) {
    FakeUpdater updater;
    updater.setFlag(true);

    UpdaterViewModel model(updater);
    QSignalSpy changed(&model, &UpdaterViewModel::canCheckForUpdatesChanged);
    EXPECT_FALSE(model.canCheckForUpdates());  // false until the main thread takes the report
    QTRY_VERIFY(model.canCheckForUpdates());
    EXPECT_EQ(changed.size(), 1);
}

TEST(UpdaterViewModel, ReportsFromAnotherThreadAreReadThereAndAssignedOnTheMainThread) {
    FakeUpdater updater;
    UpdaterViewModel model(updater);
    deliverMainThreadTasks();

    std::vector<bool> assignedOnMainThread;
    QObject::connect(
        &model, &UpdaterViewModel::canCheckForUpdatesChanged, &model,
        [&] { assignedOnMainThread.push_back(QThread::currentThread() == qApp->thread()); },
        Qt::DirectConnection);

    updater.setFlagOnAnotherThread(true);
    // The reporting thread has read the flag; the main thread has not run the assignment yet.
    const auto readers = updater.readingThreads();
    EXPECT_TRUE(std::any_of(readers.begin(), readers.end(),
                            [](auto id) { return id != std::this_thread::get_id(); }));
    EXPECT_FALSE(model.canCheckForUpdates());

    QTRY_VERIFY(model.canCheckForUpdates());
    updater.setFlagOnAnotherThread(false);
    QTRY_VERIFY(!model.canCheckForUpdates());
    EXPECT_EQ(assignedOnMainThread, (std::vector<bool>{true, true}));
}

TEST(UpdaterViewModel, TheSameValueAgainNotifiesNobody) {
    FakeUpdater updater;
    updater.setFlag(true);
    UpdaterViewModel model(updater);
    QSignalSpy changed(&model, &UpdaterViewModel::canCheckForUpdatesChanged);
    updater.setFlagOnAnotherThread(true);
    updater.setFlag(true);
    QTest::qWait(20);
    EXPECT_TRUE(model.canCheckForUpdates());
    EXPECT_EQ(changed.size(), 1);
}

TEST(UpdaterViewModel, AReportAfterTheViewModelIsGoneChangesNothing) {
    FakeUpdater updater;
    auto model = std::make_unique<UpdaterViewModel>(updater);
    deliverMainThreadTasks();
    const QPointer<UpdaterViewModel> watched(model.get());

    // A report already on its way to the main thread when the view model goes.
    updater.setFlagOnAnotherThread(true);
    model.reset();
    deliverMainThreadTasks();
    EXPECT_TRUE(watched.isNull());

    // And after it is gone the updater's reports no longer reach its handler at all.
    const size_t readsBefore = updater.readingThreads().size();
    updater.setFlagOnAnotherThread(false);
    deliverMainThreadTasks();
    EXPECT_EQ(updater.readingThreads().size(), readsBefore);

    // Another view model of the same updater is not disturbed.
    UpdaterViewModel survivor(updater);
    updater.setFlagOnAnotherThread(true);
    QTRY_VERIFY(survivor.canCheckForUpdates());
}

TEST(UpdaterViewModel, ViewModelsComeAndGoWhileAnotherThreadKeepsReporting) {
    // Regression guard for the bridge: the reporting thread must never touch a view model the
    // main thread has destroyed.
    FakeUpdater updater;
    std::atomic<bool> stop{false};
    std::thread reporter([&] {
        for (int i = 0; i < 200000 && !stop; ++i) updater.setFlag(i % 2 == 0);
    });
    for (int i = 0; i < 300; ++i) {
        auto model = std::make_unique<UpdaterViewModel>(updater);
        deliverMainThreadTasks();
        model.reset();
    }
    stop = true;
    reporter.join();
    deliverMainThreadTasks();

    updater.setFlag(true);
    UpdaterViewModel model(updater);
    QTRY_VERIFY(model.canCheckForUpdates());
}

}  // namespace
