/*
 * Drives the snapshot list and the Duplicate action of a detail pane the way a user would: it
 * clicks the buttons, finds the resulting sheets and dialogs by object name, answers them, and
 * compares the pane with what is on disk and in the runner. The tests build their machines through
 * the base fixture and read the pane back through small static helpers. Selection changes made by
 * the pane arrive through a callback in a field of the fixture. Work that ends later, such as
 * deleting a snapshot or taking one of a running machine, is awaited with a time limit instead of
 * being assumed done after the click.
 */
#include "UITestFixture.h"

#include "library/SafeFile.h"
#include "runtime/VMSnapshots.h"
#include "ui/main/VMDetailView.h"
#include "ui/sheets/DuplicateSheet.h"

#include <QAction>
#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

namespace {

class SnapshotsSectionTest : public UITestFixture {
protected:
    // Shows the pane before returning it, because the tests ask for isVisible(), which is false
    // for children of a window that was not shown. The callback captures this fixture, so the pane
    // must not outlive it; the tests keep it in a local.
    std::unique_ptr<VMDetailView> makePane(const VMListing& listing) {
        auto pane = std::make_unique<VMDetailView>(
            environment(), listing,
            SelectionBinding{[this](const std::optional<QUrl>& url) { selected = url; }});
        pane->resize(700, 900);
        pane->show();
        processEvents();
        return pane;
    }

    // Looks a child up by object name, as a push button unless another type is given. The result
    // is null when nothing matches, and most callers dereference it directly, so a renamed widget
    // ends the test with a crash and not with a failed expectation.
    template <typename T = QPushButton>
    static T* child(QWidget& parent, const char* name) {
        return parent.findChild<T*>(QLatin1String(name));
    }

    // Column 0 holds the snapshot names, read from top to bottom, so comparisons also check the
    // order.
    static QStringList rows(VMDetailView& pane) {
        QStringList names;
        auto* list = child<QTreeWidget>(pane, "snapshotList");
        for (int i = 0; i < list->topLevelItemCount(); ++i) names << list->topLevelItem(i)->text(0);
        return names;
    }

    // Needs a row that exists: topLevelItem() gives null outside the range. The events are run so
    // that the buttons have followed the selection before the caller looks at them.
    static void select(VMDetailView& pane, int row) {
        auto* list = child<QTreeWidget>(pane, "snapshotList");
        list->topLevelItem(row)->setSelected(true);
        processEvents();
    }

    std::optional<QUrl> selected;
};

TEST_F(SnapshotsSectionTest, TakeRevertAndDeleteFromThePane) {
    const VMListing ubuntu = addMachine(QStringLiteral("Ubuntu"));
    // The variable store serves as the witness for the whole test: it holds "first" when the
    // snapshot is taken and "second" before the revert, so its contents tell which state the
    // bundle is in.
    safe_file::write(ubuntu.bundle.path(), VMBundle::nvramFileName, "first");
    auto pane = makePane(ubuntu);
    EXPECT_TRUE(child<QLabel>(*pane, "noSnapshotsLabel")->isVisible());
    EXPECT_FALSE(child(*pane, "revertSnapshotButton")->isEnabled()) << "nothing selected";

    child(*pane, "takeSnapshotButton")->click();
    processEvents();
    auto* sheet = findWindow<QDialog>(QStringLiteral("takeSnapshotSheet"));
    ASSERT_NE(sheet, nullptr);
    auto* name = sheet->findChild<QLineEdit*>(QStringLiteral("snapshotNameField"));
    EXPECT_FALSE(name->text().isEmpty()) << "the date and time";
    name->setText(QStringLiteral("Clean install"));
    clickButton(sheet, QStringLiteral("confirmButton"));
    ASSERT_EQ(rows(*pane), QStringList{"Clean install"});
    EXPECT_EQ(child<QTreeWidget>(*pane, "snapshotList")->topLevelItem(0)->text(2), "Disk");

    safe_file::write(ubuntu.bundle.path(), VMBundle::nvramFileName, "second");
    runner->instance(ubuntu);  // kept from an earlier run: it names the old disk
    select(*pane, 0);
    child(*pane, "revertSnapshotButton")->click();
    processEvents();
    auto* revert = findWindow<QMessageBox>(QStringLiteral("confirmRevertSnapshotDialog"));
    ASSERT_NE(revert, nullptr);
    EXPECT_EQ(revert->text(), "Revert “Ubuntu” to the snapshot “Clean install”?");
    EXPECT_TRUE(revert->informativeText().contains("The current state is lost"));
    // Cancelling comes first and must leave "second" in place. Only the confirmed second round may
    // bring "first" back.
    clickButton(revert, QStringLiteral("cancelButton"));
    EXPECT_EQ(ubuntu.bundle.readFile(VMBundle::nvramFileName), "second");
    child(*pane, "revertSnapshotButton")->click();
    processEvents();
    clickButton(findWindow<QMessageBox>(QStringLiteral("confirmRevertSnapshotDialog")),
                QStringLiteral("confirmButton"));
    EXPECT_EQ(ubuntu.bundle.readFile(VMBundle::nvramFileName), "first");
    EXPECT_FALSE(runner->instances().contains(ubuntu.bundle.url));

    select(*pane, 0);
    child(*pane, "deleteSnapshotButton")->click();
    processEvents();
    auto* remove = findWindow<QMessageBox>(QStringLiteral("confirmDeleteSnapshotDialog"));
    ASSERT_NE(remove, nullptr);
    EXPECT_EQ(remove->text(), "Delete the snapshot “Clean install”?");
    // The merge runs off the main thread: a slow qemu-img must leave the windows answering.
    QTemporaryDir tools;
    const QString slowTool = tools.filePath(QStringLiteral("qemu-img"));
    {
        QFile script(slowTool);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\nsleep 1\nexec \"" +
                     QFile::encodeName(QStandardPaths::findExecutable("qemu-img")) + "\" \"$@\"\n");
        script.setPermissions(script.permissions() | QFile::ExeOwner);
    }
    // The environment belongs to the whole process, so the old value is kept and put back once the
    // merge has ended.
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(tools.path()) + ':' + path);
    clickButton(remove, QStringLiteral("confirmButton"));
    auto* progress = findWindow<QProgressDialog>(QStringLiteral("snapshotProgressDialog"));
    ASSERT_NE(progress, nullptr);
    EXPECT_TRUE(progress->isVisible());
    EXPECT_EQ(progress->labelText(), "Deleting the snapshot “Clean install”…");
    EXPECT_EQ(rows(*pane), QStringList{"Clean install"}) << "still merging";
    // Both ways of dismissing a dialog are tried, closing the window and pressing Escape.
    progress->close();
    QTest::keyClick(progress, Qt::Key_Escape);
    EXPECT_TRUE(progress->isVisible()) << "it stays until the merge has ended";
    EXPECT_FALSE(child(*pane, "takeSnapshotButton")->isEnabled());
    EXPECT_TRUE(QTest::qWaitFor([&] { return rows(*pane).isEmpty(); }, 60'000));
    qputenv("PATH", path);
    // Reads the snapshots from the bundle again, so an emptied list in the pane is not the only
    // evidence.
    EXPECT_TRUE(VMSnapshots(ubuntu.bundle).list().empty());
    EXPECT_TRUE(child(*pane, "takeSnapshotButton")->isEnabled());
}

TEST_F(SnapshotsSectionTest, WhileTheMachineRunsOnlyASnapshotCanBeTakenWithItsMemoryIfAsked) {
    const VMListing ubuntu = addMachine(QStringLiteral("Ubuntu"));
    // Taken without the pane and before it exists, so the pane has to find the snapshot in the
    // bundle when it is built.
    VMSnapshots(ubuntu.bundle).take(QStringLiteral("one"));
    auto pane = makePane(ubuntu);
    ASSERT_EQ(rows(*pane), QStringList{"one"});
    select(*pane, 0);
    EXPECT_TRUE(child(*pane, "revertSnapshotButton")->isEnabled());
    child(*pane, "takeSnapshotButton")->click();
    processEvents();
    auto* sheet = findWindow<QDialog>(QStringLiteral("takeSnapshotSheet"));
    ASSERT_NE(sheet, nullptr);
    EXPECT_FALSE(sheet->findChild<QCheckBox*>(QStringLiteral("includeMemoryCheckBox"))->isVisible())
        << "a stopped machine has no memory to keep";
    // The first sheet has to be gone before the next is opened, since findWindow returns the first
    // visible match.
    sheet->reject();
    processEvents();

    child<QAction>(*pane, "runAction")->trigger();
    processEvents();
    for (const char* name : {"revertSnapshotButton", "deleteSnapshotButton"})
        EXPECT_FALSE(child(*pane, name)->isEnabled()) << name;
    EXPECT_FALSE(child<QAction>(*pane, "duplicateAction")->isEnabled());
    ASSERT_TRUE(child(*pane, "takeSnapshotButton")->isEnabled());

    child(*pane, "takeSnapshotButton")->click();
    processEvents();
    sheet = findWindow<QDialog>(QStringLiteral("takeSnapshotSheet"));
    ASSERT_NE(sheet, nullptr);
    auto* memory = sheet->findChild<QCheckBox*>(QStringLiteral("includeMemoryCheckBox"));
    ASSERT_TRUE(memory->isVisible());
    memory->setChecked(true);
    sheet->findChild<QLineEdit*>(QStringLiteral("snapshotNameField"))->setText("running");
    clickButton(sheet, QStringLiteral("confirmButton"));
    // Unlike the stopped machine in the test above, whose row is there right after the click, a
    // running one is given up to five seconds to finish.
    ASSERT_TRUE(QTest::qWaitFor([&] { return rows(*pane).size() == 2; }, 5000));
    // The newest snapshot comes first: "running" stands above the older "one".
    EXPECT_EQ(rows(*pane).first(), "running");
    EXPECT_EQ(child<QTreeWidget>(*pane, "snapshotList")->topLevelItem(0)->text(2),
              "Disk and memory");
    EXPECT_EQ(runner->instance(ubuntu)->state(), VMRunState::running());
    EXPECT_TRUE(child(*pane, "takeSnapshotButton")->isEnabled());

    // One that halvernctl asked this program for shows as soon as it is taken.
    runner->instance(ubuntu)->takeSnapshot("asked", false, [](const std::optional<QString>&) {});
    EXPECT_TRUE(QTest::qWaitFor([&] { return rows(*pane).size() == 3; }, 5000));
}

TEST_F(SnapshotsSectionTest, DuplicateMakesAMachineOfItsOwnAndSelectsIt) {
    const VMListing ubuntu = addMachine(QStringLiteral("Ubuntu"));
    // Occupies the first name a duplicate would get. The sheet therefore proposes "Ubuntu copy 2"
    // in the first round, and "Ubuntu copy 3" in the second, when the machine made in the first
    // round holds the 2.
    addMachine(QStringLiteral("Ubuntu copy"));
    auto pane = makePane(ubuntu);
    for (const bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "linked" : "copy");
        child<QAction>(*pane, "duplicateAction")->trigger();
        processEvents();
        auto* sheet = findWindow<DuplicateSheet>(QStringLiteral("duplicateSheet"));
        ASSERT_NE(sheet, nullptr);
        const QString expected = linked ? "Ubuntu copy 3" : "Ubuntu copy 2";
        EXPECT_EQ(sheet->name(), expected);
        sheet->findChild<QCheckBox*>(QStringLiteral("linkedCloneBox"))->setChecked(linked);
        clickButton(sheet, QStringLiteral("duplicateButton"));
        EXPECT_EQ(findWindow<DuplicateSheet>(QStringLiteral("duplicateSheet")), nullptr);
        // Finding the machine by name already proves that the library knows it; listing() records
        // a failure otherwise.
        const VMListing made = listing(expected);
        EXPECT_EQ(selected, made.bundle.url);
        EXPECT_EQ(made.metadata.cpuCount, ubuntu.metadata.cpuCount);
        EXPECT_EQ(made.bundle.diskLogicalSize(), ubuntu.bundle.diskLogicalSize());
    }
}

}  // namespace
