/*
 * Checks how the display module is loaded, with paths the build supplies as macros. The first test
 * goes through entry(), which keeps one module for the process; the second gives loadFrom() four
 * unusable files and expects no entry and a readable error from each.
 */
#include "ui/display/DisplayModule.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Every refusal starts with this sentence; the specific reason follows it.
const QString kCannotShow = QStringLiteral("The machine’s display cannot be shown: ");

}  // namespace

TEST(DisplayModuleTest, TheBuildsOwnProgramsLoadTheModuleBuiltWithThem) {
    EXPECT_EQ(display_module::modulePath(), QStringLiteral(HALVERN_DISPLAY_MODULE));
    const display_module::Entry* entry = display_module::entry();
    // Fatal, because the next line dereferences the pointer.
    ASSERT_NE(entry, nullptr) << qPrintable(display_module::unavailableReason());
    EXPECT_EQ(entry->interfaceVersion, display_module::kInterfaceVersion);
    EXPECT_TRUE(display_module::unavailableReason().isEmpty());
    // Loaded once: a second display gets the same module.
    EXPECT_EQ(display_module::entry(), entry);
}

// A module that cannot be used says why in a sentence, with the system's reason, and
// nothing is called in it.
TEST(DisplayModuleTest, AModuleThatCannotBeUsedIsRefusedWithTheReason) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString notALibrary = dir.filePath(QStringLiteral("halvern_display.so"));
    {
        // The inner scope closes the file, so its bytes are on disk before the loader opens it.
        QFile file(notALibrary);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(4096, 'x'));  // long enough to be read as a header
    }
    // Each case gets one step further than the one before: no file, no valid header, no entry
    // symbol, then a version mismatch. The first three reasons are the system loader's own English
    // wording.
    const struct {
        const char* what;
        QString path;
        QString reasonContains;
    } cases[] = {
        {"missing", dir.filePath(QStringLiteral("gone.so")),
         QStringLiteral("No such file or directory")},
        {"not a library", notALibrary, QStringLiteral("invalid ELF header")},
        {"a library without the entry point", QStringLiteral(HALVERN_LIBRARY_WITHOUT_ENTRY),
         QStringLiteral("undefined symbol: halvern_display_entry")},
        {"built from other sources", QStringLiteral(HALVERN_WRONG_VERSION_MODULE),
         QStringLiteral("belongs to another version of Halvern")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const display_module::LoadResult result = display_module::loadFrom(c.path);
        EXPECT_EQ(result.entry, nullptr);
        // Start and reason are checked apart because the loader's text puts the library's path,
        // which varies with the temporary folder, between them.
        EXPECT_TRUE(result.error.startsWith(kCannotShow)) << qPrintable(result.error);
        EXPECT_TRUE(result.error.contains(c.reasonContains)) << qPrintable(result.error);
    }
}
