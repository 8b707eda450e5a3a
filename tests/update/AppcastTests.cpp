/*
 * Checks how version strings are parsed and ordered, and how the XML of a feed becomes a list of
 * items. No server runs here: LocalFeedServer.h is needed for appcastFeed, which builds
 * well-formed feeds from short lists of fields, while raw XML is written out where the markup
 * itself is under test. Both parsers return a value that tests false on bad input, so the tests
 * either expect that or look inside the result.
 */
#include "LocalFeedServer.h"
#include "QtPrinters.h"
#include "update/Appcast.h"

#include <gtest/gtest.h>

namespace {

struct VersionOrder {
    const char* older;
    const char* newer;
};

TEST(AppcastVersion, ComparesComponentsAsNumbers) {
    // In each pair the older version comes first. "1.9" and "1.10" would come out reversed in a
    // plain text comparison, because '9' sorts after '1'. The last pair ends at 2^64 - 1, the
    // largest unsigned 64-bit number, and its two values differ by one, which a signed type
    // couldn't hold and a double would round away.
    const VersionOrder cases[] = {
        {"1.9", "1.10"},    {"1.2.3", "1.2.10"},
        {"0.9.9", "1"},     {"1.99.99", "2"},
        {"1.0", "1.0.1"},   {"9", "10"},
        {"2.0", "2.0.0.1"}, {"18446744073709551614", "18446744073709551615"},
    };
    for (const auto& c : cases) {
        const auto older = AppcastVersion::parse(QString::fromLatin1(c.older));
        const auto newer = AppcastVersion::parse(QString::fromLatin1(c.newer));
        // Stops before the dereferences below if either side failed to parse; the cases after it
        // are then not run.
        ASSERT_TRUE(older && newer) << c.older << " / " << c.newer;
        EXPECT_LT(*older, *newer) << c.older << " < " << c.newer;
        EXPECT_GT(*newer, *older) << c.newer << " > " << c.older;
    }
}

TEST(AppcastVersion, TrailingZerosAndSpaceDoNotMatter) {
    // Equality ignores trailing zeros, but text() keeps them: " 2.0.0\n" loses its surrounding
    // space and still reads "2.0.0", not "2".
    EXPECT_EQ(*AppcastVersion::parse(u"1.0"), *AppcastVersion::parse(u"1"));
    EXPECT_EQ(*AppcastVersion::parse(u" 2.0.0\n"), *AppcastVersion::parse(u"2"));
    EXPECT_EQ(AppcastVersion::parse(u" 2.0.0\n")->text(), QStringLiteral("2.0.0"));
}

TEST(AppcastVersion, RejectsWhatIsNotADottedNumber) {
    // 18446744073709551616 is 2^64, one more than an unsigned 64-bit component can hold, so it
    // must be refused rather than wrap to 0. The last entry uses Arabic-Indic digits, which
    // Unicode counts as digits but a version doesn't.
    for (const char* text : {"", " ", "abc", "1..2", ".1", "1.", "-1", "+1", "1.2b", "1,2", "v1.2",
                             "1 2", "18446744073709551616", "١.٢"}) {
        // fromUtf8 matters for the non-ASCII entry: read as Latin-1 it would turn into unrelated
        // characters and no longer test digits.
        EXPECT_FALSE(AppcastVersion::parse(QString::fromUtf8(text))) << text;
    }
}

TEST(Appcast, ReadsEveryFieldOfAnItem) {
    // The fields are, in order, version, display version, download address, release notes address
    // and publication date. The curly quotes also show that UTF-8 text survives the parser.
    const auto appcast = parseAppcast(
        appcastFeed({{"1.4.2", "1.4.2 “Granite”", "https://example.org/download",
                      "https://example.org/notes/1.4.2", "Tue, 05 Mar 2024 10:00:00 +0000"}}));
    ASSERT_TRUE(appcast);
    ASSERT_EQ(appcast->items.size(), 1u);
    const AppcastItem& item = appcast->items.front();
    EXPECT_EQ(item.version.text(), QStringLiteral("1.4.2"));
    EXPECT_EQ(item.displayVersion, QStringLiteral("1.4.2 “Granite”"));
    // appcastFeed makes the title from "Halvern " and the version, so it doesn't follow the
    // display version.
    EXPECT_EQ(item.title, QStringLiteral("Halvern 1.4.2"));
    EXPECT_EQ(item.publicationDate, QDateTime(QDate(2024, 3, 5), QTime(10, 0), Qt::UTC));
    EXPECT_EQ(item.downloadURL, QUrl(QStringLiteral("https://example.org/download")));
    EXPECT_EQ(item.releaseNotesURL, QUrl(QStringLiteral("https://example.org/notes/1.4.2")));
}

TEST(Appcast, TakesVersionsAndDownloadFromTheEnclosure) {
    // The versions are attributes of the enclosure here, not elements of their own, and there is
    // no link element. The prefix and namespace also differ from the ones appcastFeed writes, so
    // reading must work with both.
    const auto appcast = parseAppcast(R"(<rss version="2.0" xmlns:x="urn:x"><channel>
        <item><enclosure url="https://example.org/halvern-3.1.tar.gz" x:version="3.1.0"
                         x:shortVersionString="3.1" length="10" type="application/gzip"/></item>
        </channel></rss>)");
    ASSERT_TRUE(appcast);
    ASSERT_EQ(appcast->items.size(), 1u);
    EXPECT_EQ(appcast->items[0].version.text(), QStringLiteral("3.1.0"));
    EXPECT_EQ(appcast->items[0].displayVersion, QStringLiteral("3.1"));
    EXPECT_EQ(appcast->items[0].downloadURL,
              QUrl(QStringLiteral("https://example.org/halvern-3.1.tar.gz")));
}

TEST(Appcast, NewestItemIsTheHighestVersionWhateverTheOrder) {
    // The highest version is neither first nor last. 1.10 and 1.10.0 are equal, and the text
    // expected below shows that the one listed first wins such a tie.
    const auto appcast =
        parseAppcast(appcastFeed({{"1.9"}, {"1.10"}, {"not a version"}, {"1.2"}, {"1.10.0"}}));
    ASSERT_TRUE(appcast);
    EXPECT_EQ(appcast->items.size(), 4u);  // the unreadable version is left out
    ASSERT_TRUE(appcast->newestItem());
    EXPECT_EQ(appcast->newestItem()->version.text(), QStringLiteral("1.10"));
    // A channel without items is a valid feed with nothing to offer, so parsing succeeds and
    // newestItem() is null. A feed whose items all lack a readable version is rejected instead, as
    // MalformedFeedsAreRejected shows.
    EXPECT_EQ(parseAppcast(appcastFeed({}))->newestItem(), nullptr);
}

TEST(Appcast, DropsLinksABrowserShouldNotOpen) {
    for (const char* link : {"javascript:alert(1)", "file:///etc/passwd", "http://example.org/x",
                             "ftp://example.org/x", "relative/path", "smb://host/share"}) {
        // The same link serves as download and as release notes address, so one feed covers both
        // fields. Only the address is dropped: the item stays, with an empty URL.
        const auto appcast = parseAppcast(
            appcastFeed({{"2.0", {}, QString::fromLatin1(link), QString::fromLatin1(link)}}));
        ASSERT_TRUE(appcast) << link;
        EXPECT_TRUE(appcast->items[0].downloadURL.isEmpty()) << link;
        EXPECT_TRUE(appcast->items[0].releaseNotesURL.isEmpty()) << link;
    }
}

TEST(Appcast, MalformedFeedsAreRejected) {
    // The last entry is one document split over three literals. It is well-formed, and its &b;
    // would expand to only 10 times 10 characters, yet it must be refused like the broken ones.
    const char* feeds[] = {
        "",
        "not xml at all",
        "<rss version=\"2.0\"><channel><item>",                         // truncated
        "<rss><channel></channel></rss><rss/>",                         // two roots
        "<feed><channel></channel></feed>",                             // not RSS
        "<rss version=\"2.0\"></rss>",                                  // no channel
        "<rss><channel><item><title>x</title></item></channel></rss>",  // no readable version
        "<rss><channel></channel></rss>trailing",                       // damage after the end
        "<rss><channel><item>&undefined;</item></channel></rss>",
        "<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY a \"aaaaaaaaaa\">"
        "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]><rss><channel><title>&b;</title>"
        "</channel></rss>",
    };
    for (const char* feed : feeds) EXPECT_FALSE(parseAppcast(feed)) << feed;
}

TEST(Appcast, LongFeedTextIsShortenedForDisplay) {
    const QString longName(5000, u'x');
    const auto appcast = parseAppcast(appcastFeed({{"2.0", longName}}));
    ASSERT_TRUE(appcast);
    // The limit of 80 includes the ellipsis (U+2026) that marks the cut.
    EXPECT_LE(appcast->items[0].displayVersion.size(), 80);
    EXPECT_TRUE(appcast->items[0].displayVersion.endsWith(QChar(0x2026)));
}

}  // namespace
