/*
 * Drops URLs on a view that has no machine and reads the answer from its FileCopyPanel. Each case
 * states whether the view takes the drop and a phrase the message must contain; an empty phrase
 * means the panel must stay silent. Events are sent synchronously, so the message is checked
 * straight after the drop.
 */
#include "Drops.h"
#include "ui/display/FileCopyPanel.h"
#include "ui/display/VirtualMachineView.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Whatever is dropped on a display without a guest, nothing is copied and the panel says why.
TEST(FileDropTest, RefusalsSayWhy) {
    QTemporaryDir folder;
    QFile file(folder.filePath("notes.txt"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("some notes");
    file.close();
    ASSERT_TRUE(QDir(folder.path()).mkdir("Photos"));

    struct Case {
        const char* name;
        QList<QUrl> urls;
        bool taken;
        QString says;
    };
    // Being taken does not mean being copied: the four local URLs are accepted and then explained
    // on the panel, while the web address is not taken at all.
    const Case cases[] = {
        {"a file, no guest running",
         {QUrl::fromLocalFile(file.fileName())},
         true,
         "while it is running"},
        {"a folder",
         {QUrl::fromLocalFile(folder.filePath("Photos"))},
         true,
         "“Photos” is a folder."},
        {"a device", {QUrl::fromLocalFile("/dev/null")}, true, "“null” is not an ordinary file."},
        {"a file gone since",
         {QUrl::fromLocalFile(folder.filePath("gone.txt"))},
         true,
         "Only files on this computer"},
        {"a web address", {QUrl("https://example.org/picture.png")}, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new view for each case, so no message is left over from the previous one.
        VirtualMachineView view;
        view.resize(640, 480);
        view.show();
        EXPECT_EQ(drops::dropUrls(view, c.urls), c.taken);
        const auto* panel = view.findChild<FileCopyPanel*>();
        ASSERT_NE(panel, nullptr);
        if (c.says.isEmpty()) {
            EXPECT_TRUE(panel->message().isEmpty());
        } else {
            EXPECT_TRUE(panel->message().contains(c.says)) << panel->message().toStdString();
            // The whole panel must lie inside the view's rectangle, which starts at 0,0; one that
            // sticks out at any edge fails.
            EXPECT_TRUE(QRect(QPoint(), view.size()).contains(panel->geometry()))
                << "shown on the display";
        }
    }
}

}  // namespace
