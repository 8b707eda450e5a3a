/*
 * Checks the update window and the Halvern menu through the widgets a user would see. The window
 * tests run a real StandardUpdaterController against a local HTTP server: each sets the answer for
 * /feed, starts a check, waits for checkFinished, then reads the labels and buttons of
 * resultWindow(). Links the window opens land in a recorder instead of a browser. The menu tests
 * need no server, since a FakeUpdater supplies the flag that enables the check item and counts the
 * checks requested.
 */
#include "FakeUpdater.h"
#include "HalvernBuildSettings.h"
#include "LocalFeedServer.h"
#include "QtPrinters.h"
#include "UrlRecorder.h"
#include "ui/updates/HalvernMenu.h"
#include "ui/updates/StandardUpdaterController.h"
#include "ui/updates/UpdateResultWindow.h"

#include <QApplication>
#include <QDesktopServices>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// A missing label and a hidden one both give an empty string, so comparing with the expected
// sentence also proves that the label is on screen.
QString labelText(QWidget* window, const char* name) {
    auto* label = window->findChild<QLabel*>(QString::fromLatin1(name));
    return label && label->isVisible() ? label->text() : QString();
}

class UpdateWindowTest : public ::testing::Test {
protected:
    // URL handlers are global to the process. While these are set, QDesktopServices::openUrl calls
    // the recorder's open slot for http and https, and no real browser starts.
    void SetUp() override {
        QDesktopServices::setUrlHandler(QStringLiteral("http"), &browser, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &browser, "open");
    }
    // The handlers point at the fixture's browser member, so they must go before the fixture is
    // destroyed; otherwise a later openUrl would call into a dead object.
    void TearDown() override {
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    }

    std::unique_ptr<StandardUpdaterController> controllerFor(const QUrl& feed) {
        return std::make_unique<StandardUpdaterController>(settingsFor(feed), true);
    }

    /// Runs a check the way the menu item does and waits for its outcome.
    void checkAsTheUserDoes(StandardUpdaterController& controller) {
        // wait() counts only signals that arrive after it is entered, so the check has to report
        // its end from the event loop and not from inside checkForUpdates(). A failed assertion
        // leaves only this helper, which is why the tests assert on the window before using it.
        QSignalSpy finished(&controller.updater(), &AppcastUpdater::checkFinished);
        controller.updater().checkForUpdates();
        ASSERT_TRUE(finished.wait(10000));
    }

    const QString running = QString::fromLatin1(halvern::build::applicationVersion);
    LocalFeedServer server;
    UrlRecorder browser;
};

TEST_F(UpdateWindowTest, ANewerVersionShowsItsNotesAndOpensTheDownloadPage) {
    // The item carries, in order, the version, the version text to display, the download page, the
    // notes page and the date. The display text contains markup on purpose, to show that text from
    // a feed is not rendered.
    server.respond(
        "/feed",
        {200, appcastFeed({{"999.1", "999.1 <b>Beta</b>", server.url("/get").toString(),
                            server.url("/notes").toString(), "Tue, 05 Mar 2024 10:00:00 +0000"}})});
    auto controller = controllerFor(server.url("/feed"));
    checkAsTheUserDoes(*controller);

    UpdateResultWindow* window = controller->resultWindow();
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(labelText(window, "updateHeadline"), "A new version of Halvern is available.");
    const QString message = labelText(window, "updateMessage");
    EXPECT_TRUE(
        message.startsWith("Halvern 999.1 <b>Beta</b> is available. You have " + running + "."))
        << message.toStdString();
    // With QLabel's default automatic format, the <b> from the feed could be taken for rich text.
    // Plain text keeps the tags as literal characters.
    EXPECT_EQ(window->findChild<QLabel*>("updateMessage")->textFormat(), Qt::PlainText);

    auto* notes = window->findChild<QLabel*>("releaseNotesLink");
    ASSERT_TRUE(notes && notes->isVisible());
    // Emitting the signal stands in for a click on the link. The notes are opened before the
    // download because the recorder's list is compared in order, and the download button also
    // closes the window.
    emit notes->linkActivated(notes->text());
    auto* download = window->findChild<QPushButton*>("downloadButton");
    ASSERT_TRUE(download && download->isVisible());
    download->click();
    EXPECT_EQ(browser.opened, (QList<QUrl>{server.url("/notes"), server.url("/get")}));
    QTRY_VERIFY(!controller->resultWindow());  // closed after sending the user to the page
}

TEST_F(UpdateWindowTest, EachOutcomeHasItsSentence) {
    const struct {
        const char* name;
        LocalFeedServer::Response response;
        QString headline;
        QString message;
    } cases[] = {
        {"equal",
         {200, appcastFeed({{running}})},
         "You're up to date.",
         "Halvern " + running + " is the newest version available."},
        {"older",
         {200, appcastFeed({{"0.0.0.1"}})},
         "You're up to date.",
         "Halvern " + running + " is the newest version available."},
        {"malformed",
         {200, "<rss><chan"},
         "Halvern couldn't check for updates.",
         "The update feed couldn't be read because it isn't in the correct format."},
        {"missing",
         {404, "gone", "text/plain"},
         "Halvern couldn't check for updates.",
         "The update server answered with an error (HTTP 404)."},
    };
    // A new controller for each row keeps a window left by the previous outcome from satisfying
    // the checks.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.respond("/feed", c.response);
        auto controller = controllerFor(server.url("/feed"));
        checkAsTheUserDoes(*controller);
        UpdateResultWindow* window = controller->resultWindow();
        ASSERT_TRUE(window && window->isVisible());
        EXPECT_EQ(labelText(window, "updateHeadline"), c.headline);
        EXPECT_EQ(labelText(window, "updateMessage"), c.message);
        // Both widgets are looked up without a null check, so the window has to contain them in
        // every outcome and hide them when there is nothing to download.
        EXPECT_FALSE(window->findChild<QPushButton*>("downloadButton")->isVisible());
        EXPECT_FALSE(window->findChild<QLabel*>("releaseNotesLink")->isVisible());
    }
}

// An empty feed address still has to end in checkFinished, delivered from the event loop, or the
// helper's wait would time out.
TEST_F(UpdateWindowTest, WithoutAFeedAManualCheckSaysUpdatesAreNotConfigured) {
    auto controller = controllerFor(QUrl());
    checkAsTheUserDoes(*controller);
    ASSERT_TRUE(controller->resultWindow());
    EXPECT_EQ(labelText(controller->resultWindow(), "updateMessage"),
              "Updates are not configured for this build.");
}

TEST_F(UpdateWindowTest, ABackgroundCheckShowsSomethingOnlyForANewerVersion) {
    auto controller = controllerFor(server.url("/feed"));
    QSignalSpy finished(&controller->updater(), &AppcastUpdater::checkFinished);

    for (const LocalFeedServer::Response& quiet :
         {LocalFeedServer::Response{200, appcastFeed({{running}})},
          LocalFeedServer::Response{500, "oops", "text/plain"},
          LocalFeedServer::Response{200, "not a feed"}}) {
        server.respond("/feed", quiet);
        controller->updater().checkForUpdatesInBackground();
        ASSERT_TRUE(finished.wait(10000));
        EXPECT_FALSE(controller->resultWindow());
    }

    server.respond("/feed", {200, appcastFeed({{"999.0"}})});
    controller->updater().checkForUpdatesInBackground();
    ASSERT_TRUE(finished.wait(10000));
    ASSERT_TRUE(controller->resultWindow());
    EXPECT_EQ(labelText(controller->resultWindow(), "updateHeadline"),
              "A new version of Halvern is available.");
}

TEST(HalvernMenu, AboutThenCheckForUpdatesEnabledOnlyWhileACheckMayStart) {
    QMainWindow window;
    // With another menu already on the bar, the check on the first action proves that the Halvern
    // menu is inserted in front and not appended.
    window.menuBar()->addMenu("&Machine");
    FakeUpdater updater;
    updater.setFlag(true);

    QMenu* menu = addHalvernMenuItems(*window.menuBar(), updater);
    ASSERT_EQ(window.menuBar()->actions().first()->menu(), menu);
    EXPECT_EQ(menu->title(), "Halvern");
    const QList<QAction*> items = menu->actions();
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(items[0]->text(), "About Halvern");
    EXPECT_EQ(items[1]->text(), QString::fromUtf8("Check for Updates\u2026"));
    QAction* checkItem = items[1];

    // Disabled until the initial report reaches the main thread, then enabled with no change.
    EXPECT_FALSE(checkItem->isEnabled());
    QTRY_VERIFY(checkItem->isEnabled());

    // The flag changes off the main thread, so the item can only follow once the event loop has
    // run; hence the polling instead of a direct check.
    updater.setFlagOnAnotherThread(false);  // a check is running
    QTRY_VERIFY(!checkItem->isEnabled());
    // Qt ignores trigger() on a disabled action, so the count must stay at 0.
    checkItem->trigger();
    EXPECT_EQ(updater.checkCount, 0);

    updater.setFlagOnAnotherThread(true);
    QTRY_VERIFY(checkItem->isEnabled());
    checkItem->trigger();
    EXPECT_EQ(updater.checkCount, 1);
}

TEST(HalvernMenu, GoesOnTopOfAnExistingHalvernMenu) {
    QMenuBar bar;
    QMenu* existing = bar.addMenu("&Halvern");
    existing->addAction("Quit Halvern");
    FakeUpdater updater;

    // The ampersand in the title must not prevent the match. Two new items and a separator go
    // above Quit, which makes four entries.
    EXPECT_EQ(addHalvernMenuItems(bar, updater), existing);
    const QList<QAction*> items = existing->actions();
    ASSERT_EQ(items.size(), 4);
    EXPECT_EQ(items[0]->text(), "About Halvern");
    EXPECT_EQ(items[1]->objectName(), "checkForUpdatesAction");
    EXPECT_TRUE(items[2]->isSeparator());
    EXPECT_EQ(items[3]->text(), "Quit Halvern");

    // A menu that already opens with a separator gets no second one.
    QMenuBar separated;
    // This menu starts with two entries, so adding two items gives four; a second separator would
    // make it five.
    QMenu* withSeparator = separated.addMenu("Halvern");
    withSeparator->addSeparator();
    withSeparator->addAction("Quit Halvern");
    addHalvernMenuItems(separated, updater);
    ASSERT_EQ(withSeparator->actions().size(), 4);
    EXPECT_TRUE(withSeparator->actions()[2]->isSeparator());
    EXPECT_EQ(withSeparator->actions()[3]->text(), "Quit Halvern");
}

TEST(HalvernMenu, AboutNamesTheVersion) {
    QMainWindow window;
    FakeUpdater updater;
    QMenu* menu = addHalvernMenuItems(*window.menuBar(), updater);
    // trigger() has to return while the box is still open, so the box cannot run a blocking loop
    // of its own. It is then found by name among the window's children.
    menu->actions().first()->trigger();
    auto* box = window.findChild<QMessageBox*>("aboutHalvernBox");
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text(), "Halvern " + QString::fromLatin1(halvern::build::applicationVersion));
    box->close();
}

}  // namespace
