/*
 * Drives AppcastUpdater through update checks against an HTTP server on the local machine and
 * compares the outcome, version or error sentence it reports. A test builds settings around the
 * server's feed address, creates the updater with a chosen running version, calls start(), and
 * then waits for checkFinished. Settings are changed before the updater is constructed, and
 * results arrive through the event loop, so the tests spin it rather than read a return value. A
 * table covers feed contents, redirects and limits; separate tests cover the network module, the
 * one-check-at-a-time flag and the schedule.
 */
#include "HalvernBuildSettings.h"
#include "LocalFeedServer.h"
#include "QtPrinters.h"
#include "update/AppcastUpdater.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>

using namespace std::chrono_literals;
using Outcome = UpdateCheckResult::Outcome;

namespace {

// The text has to be one that parse() accepts, because the optional is dereferenced directly.
AppcastVersion version(const char* text) {
    return *AppcastVersion::parse(QString::fromLatin1(text));
}

// Runs one manual check to its end. The updater must be started and idle, since otherwise the
// request is ignored and the wait runs out.
UpdateCheckResult check(AppcastUpdater& updater) {
    // The spy has to exist before the check begins. Its wait() counts only signals that arrive
    // during the wait, so this also requires the result to come from the event loop and not from
    // inside checkForUpdates().
    QSignalSpy finished(&updater, &AppcastUpdater::checkFinished);
    updater.checkForUpdates();
    EXPECT_TRUE(finished.wait(10000));
    // A timeout has already been recorded as a failure. Returning an empty result lets the caller
    // go on without indexing an empty spy.
    if (finished.isEmpty()) return {};
    EXPECT_TRUE(finished.first().at(1).toBool());  // user-initiated
    return finished.first().at(0).value<UpdateCheckResult>();
}

LocalFeedServer::Response feed(const QList<FeedRelease>& releases) {
    return {200, appcastFeed(releases)};
}

// One row of the table: arrange sets up the server's answers and may alter the settings, and the
// rest is what the check must report.
struct CheckCase {
    const char* name;
    std::function<void(LocalFeedServer&, UpdateSettings&)> arrange;
    Outcome outcome;
    // Read according to outcome: the exact error sentence for a failure, else the version of the
    // newest item, with an empty string when the feed has no items.
    const char* newestVersionOrError;
};

TEST(AppcastUpdater, ChecksTheFeedAgainstTheRunningVersion) {
    const CheckCase cases[] = {
        {"newer",
         [](auto& s, auto&) {
             // Versions compare number by number: 1.10 is newer than the running 1.9, although it
             // would sort lower as text or as a decimal.
             s.respond("/feed", feed({{"1.10", "1.10", "https://example.org/get"}}));
         },
         Outcome::updateAvailable, "1.10"},
        {"newest of several",
         [](auto& s, auto&) {
             // The newest release is in the middle, so taking the first or last item would give
             // 1.8 or 1.9.1 and fail.
             s.respond("/feed", feed({{"1.8"}, {"2.0.1"}, {"1.9.1"}}));
         },
         Outcome::updateAvailable, "2.0.1"},
        {"equal", [](auto& s, auto&) { s.respond("/feed", feed({{"1.9.0"}})); }, Outcome::upToDate,
         "1.9.0"},
        {"older", [](auto& s, auto&) { s.respond("/feed", feed({{"1.8.7"}})); }, Outcome::upToDate,
         "1.8.7"},
        {"no releases", [](auto& s, auto&) { s.respond("/feed", feed({})); }, Outcome::upToDate,
         ""},
        {"redirected",
         [](auto& s, auto&) {
             // Two hops, the first to a bare path and the second to a full address, so both forms
             // of Location have to be resolved.
             s.respond("/feed", {301, {}, "text/plain", "/moved"});
             s.respond("/moved", {302, {}, "text/plain", s.url("/real").toEncoded()});
             s.respond("/real", feed({{"2.0"}}));
         },
         Outcome::updateAvailable, "2.0"},
        {"malformed XML",
         [](auto& s, auto&) {
             s.respond("/feed", {200, "<rss><channel><item><title>"});
         },
         Outcome::failed,
         "The update feed couldn't be read because it isn't in the correct format."},
        {"not a feed",
         [](auto& s, auto&) {
             s.respond("/feed", {200, "<html><body>Hi</body></html>", "text/html"});
         },
         Outcome::failed,
         "The update feed couldn't be read because it isn't in the correct format."},
        {"404", [](auto&, auto&) {}, Outcome::failed,
         "The update server answered with an error (HTTP 404)."},
        {"500",
         [](auto& s, auto&) {
             s.respond("/feed", {500, "oops", "text/plain"});
         },
         Outcome::failed, "The update server answered with an error (HTTP 500)."},
        {"never answers",
         [](auto& s, UpdateSettings& settings) {
             s.respond("/feed", {.silent = true});
             // Far below the 10 seconds that check() waits, so the updater's own timeout is what
             // ends the check.
             settings.timeout = 300ms;
         },
         Outcome::failed, "The update server didn't respond in time."},
        {"too large, announced",
         [](auto& s, UpdateSettings& settings) {
             // The feed itself is valid and offers 2.0, and trailing spaces are legal XML, so only
             // the size limit can make this fail: 65536 spaces against 4096 bytes.
             s.respond("/feed", {200, appcastFeed({{"2.0"}}) + QByteArray(64 * 1024, ' ')});
             settings.maximumFeedSize = 4096;
         },
         Outcome::failed, "The update feed is too large."},
        {"too large, unannounced",
         [](auto& s, UpdateSettings& settings) {
             // Here the limit has to take effect on the bytes as they arrive, as no length is
             // given beforehand.
             s.respond("/feed",
                       {200, QByteArray(64 * 1024, ' '), "application/rss+xml", {}, false, false});
             settings.maximumFeedSize = 4096;
         },
         Outcome::failed, "The update feed is too large."},
        {"redirect loop",
         [](auto& s, auto&) {
             // The address redirects to itself, so the check ends only because the number of
             // redirects is limited.
             s.respond("/feed", {302, {}, "text/plain", "/feed"});
         },
         Outcome::failed, "The update server redirected too many times."},
        {"redirect to plain http elsewhere",
         [](auto& s, auto&) {
             // Names under .invalid never resolve, so the expected sentence shows that the target
             // was refused for its scheme and not for a failed lookup.
             s.respond("/feed", {302, {}, "text/plain", "http://updates.example.invalid/feed"});
         },
         Outcome::failed, "The update server redirected to an address that isn't secure."},
        {"plain http elsewhere",
         [](auto&, UpdateSettings& settings) {
             settings.feedURL = QUrl("http://updates.example.invalid/feed");
         },
         Outcome::failed, "The update feed's address isn't a valid HTTPS address."},
        {"not a web address",
         [](auto&, UpdateSettings& settings) { settings.feedURL = QUrl("file:///etc/hostname"); },
         Outcome::failed, "The update feed's address isn't a valid HTTPS address."},
    };
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each row keeps answers from leaking into the next; the 404 row relies
        // on nothing being registered for its path.
        LocalFeedServer server;
        UpdateSettings settings = settingsFor(server.url("/feed"));
        // Must come before the updater is made, which receives the settings in its constructor.
        c.arrange(server, settings);
        AppcastUpdater updater(settings, version("1.9"));
        updater.start();

        const UpdateCheckResult result = check(updater);
        EXPECT_EQ(result.outcome, c.outcome);
        const QString expected = QString::fromUtf8(c.newestVersionOrError);
        if (c.outcome == Outcome::failed) {
            EXPECT_EQ(result.errorDescription, expected);
            EXPECT_FALSE(result.newestItem);
        } else {
            // An up-to-date result still carries the feed's newest item, even an older one such as
            // 1.8.7. With no item, the null QString compares equal to the empty expected text.
            EXPECT_EQ(result.newestItem ? result.newestItem->version.text() : QString(), expected);
        }
        EXPECT_TRUE(updater.canCheckForUpdates());
    }
}

TEST(AppcastUpdater, AServerThatRefusesTheConnectionIsAnError) {
    QTcpServer closed;
    // Port 0 makes the system pick a free port. Closing the listener then leaves a port number
    // where nothing accepts connections.
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const quint16 port = closed.serverPort();
    closed.close();

    AppcastUpdater updater(settingsFor(QUrl(QStringLiteral("http://127.0.0.1:%1/feed").arg(port))),
                           version("1.0"));
    updater.start();
    const UpdateCheckResult result = check(updater);
    EXPECT_EQ(result.outcome, Outcome::failed);
    // Only the start is compared, because the reason in parentheses comes from lower layers.
    EXPECT_TRUE(result.errorDescription.startsWith("The update server couldn't be reached ("))
        << result.errorDescription.toStdString();
}

// The requests go through a module loaded at the first check: the build's own programs use
// the one built with them, and without it the check says why in a sentence, sending nothing.
TEST(AppcastUpdater, ChecksThroughTheNetworkModuleAndSaysWhyWithoutIt) {
    EXPECT_EQ(network_module::modulePath(), QStringLiteral(HALVERN_NETWORK_MODULE));
    const network_module::LoadResult& loaded = network_module::load();
    ASSERT_NE(loaded.entry, nullptr) << qPrintable(loaded.error);
    // Comparing addresses, not contents, proves that the second call returned the same stored
    // result.
    EXPECT_EQ(&network_module::load(), &loaded) << "loaded once";

    LocalFeedServer server;
    // An update is on offer, so a check that got past the missing module would report it instead
    // of failing.
    server.respond("/feed", feed({{"2.0"}}));
    AppcastUpdater updater(settingsFor(server.url("/feed")), version("1.0"));
    QTemporaryDir dir;
    const QString missing = dir.filePath("halvern_network.so");
    updater.setNetworkModule([missing] { return network_module::loadFrom(missing); });
    updater.start();
    const UpdateCheckResult result = check(updater);
    EXPECT_EQ(result.outcome, Outcome::failed);
    EXPECT_TRUE(result.errorDescription.startsWith(
        "Halvern can't check for updates: its network component could not be loaded ("))
        << result.errorDescription.toStdString();
    EXPECT_TRUE(result.errorDescription.contains("No such file or directory"))
        << result.errorDescription.toStdString();
    // The failure came before anything was sent to the server.
    EXPECT_EQ(server.requestCount("/feed"), 0);
    EXPECT_TRUE(updater.canCheckForUpdates());

    // Once the module is there again, the next check gets through.
    updater.setNetworkModule([] { return network_module::load(); });
    // The same updater is used again, which shows that a failed load does not stick to it.
    EXPECT_EQ(check(updater).outcome, Outcome::updateAvailable);
}

TEST(AppcastUpdater, TheFlagIsFalseWhileACheckRunsAndTrueAfterIt) {
    LocalFeedServer server;
    server.respond("/feed", feed({{"1.0"}}));
    AppcastUpdater updater(settingsFor(server.url("/feed")), version("1.0"));

    // Not started: no check may start.
    EXPECT_FALSE(updater.canCheckForUpdates());
    updater.checkForUpdates();
    // Lets the event loop run, so that a request started by mistake would reach the server and be
    // counted.
    QTest::qWait(50);
    EXPECT_EQ(server.requestCount("/feed"), 0);

    // Connected before start(), because becoming ready is itself a change that has to be recorded.
    QList<bool> reported;
    QObject::connect(&updater, &Updater::canCheckForUpdatesChanged, &updater,
                     [&] { reported.append(updater.canCheckForUpdates()); });
    updater.start();
    EXPECT_TRUE(updater.canCheckForUpdates());

    QSignalSpy finished(&updater, &AppcastUpdater::checkFinished);
    updater.checkForUpdates();
    // The flag drops inside the call, before any event is processed, so a second call right after
    // it is already refused.
    EXPECT_FALSE(updater.canCheckForUpdates());
    updater.checkForUpdates();  // ignored: one check at a time
    ASSERT_TRUE(finished.wait(10000));
    EXPECT_TRUE(updater.canCheckForUpdates());
    // True from start(), false when the check begins, true when it ends; the ignored call adds no
    // entry.
    EXPECT_EQ(reported, (QList<bool>{true, false, true}));
    EXPECT_EQ(server.requestCount("/feed"), 1);
    EXPECT_EQ(finished.size(), 1);
}

TEST(AppcastUpdater, ScheduledChecksRunOnlyWithAFeed) {
    LocalFeedServer server;
    server.respond("/feed", feed({{"1.0"}}));
    UpdateSettings settings = settingsFor(server.url("/feed"));
    // Short times let two checks, at about 10 ms and 1 s later, fit well within the 10 second
    // limit below.
    settings.firstCheckDelay = 10ms;
    settings.checkInterval = 1s;
    AppcastUpdater updater(settings, version("1.0"));
    QSignalSpy finished(&updater, &AppcastUpdater::checkFinished);
    updater.start();
    EXPECT_TRUE(updater.automaticChecksScheduled());

    // The first check soon after the start, the next one an interval later.
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 2, 10000);
    // The second signal argument is false for checks the schedule began, unlike the manual ones in
    // check().
    EXPECT_FALSE(finished.at(0).at(1).toBool());
    EXPECT_FALSE(finished.at(1).at(1).toBool());
    EXPECT_EQ(server.requestCount("/feed"), 2);
}

TEST(AppcastUpdater, WithoutAFeedNothingIsScheduledAndAManualCheckSaysSo) {
    UpdateSettings settings = settingsFor(QUrl());
    // With no delay, a check scheduled by mistake would already fire during the short wait below.
    settings.firstCheckDelay = 0ms;
    AppcastUpdater updater(settings, version("1.0"));
    QSignalSpy finished(&updater, &AppcastUpdater::checkFinished);
    updater.start();
    EXPECT_FALSE(updater.automaticChecksScheduled());
    EXPECT_TRUE(updater.canCheckForUpdates());

    // A background check without a feed ends silently, whereas the manual one below has to tell
    // the user why it failed.
    updater.checkForUpdatesInBackground();
    QTest::qWait(50);
    EXPECT_TRUE(finished.isEmpty());

    const UpdateCheckResult result = check(updater);
    EXPECT_EQ(result.outcome, Outcome::failed);
    EXPECT_EQ(result.errorDescription,
              QStringLiteral("Updates are not configured for this build."));
}

// Without a version argument, the constructor falls back to the version compiled into the build.
TEST(AppcastUpdater, RunsAsTheBuildsOwnVersion) {
    EXPECT_EQ(AppcastUpdater(UpdateSettings{}).currentVersion().text(),
              QString::fromLatin1(halvern::build::applicationVersion));
}

}  // namespace
