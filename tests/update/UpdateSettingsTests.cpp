/*
 * Checks how update settings are put together from build constants and two environment variables,
 * and which addresses the update policy lets through. A scoped guard changes a variable before the
 * settings are read and puts its old state back afterwards, so a result depends neither on the
 * shell nor on an earlier test. The environment belongs to the whole process, so the settings
 * tests must not run side by side on threads.
 */
#include "HalvernBuildSettings.h"
#include "QtPrinters.h"
#include "update/UpdateSettings.h"
#include "update/UpdateURLPolicy.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

/// Sets or unsets an environment variable for one scope.
class ScopedEnvironment {
public:
    // Keeps only the pointer to the name, which must outlive the object; the tests pass string
    // literals. No value unsets the variable, while an empty array asks for a variable that is set
    // to nothing.
    ScopedEnvironment(const char* name, std::optional<QByteArray> value) : m_name(name) {
        // Has to come before the change below, or the old value is lost. m_saved stays without a
        // value if the variable was not set, and the destructor then unsets it again.
        if (qEnvironmentVariableIsSet(name)) m_saved = qgetenv(name);
        if (value)
            qputenv(name, *value);
        else
            qunsetenv(name);
    }
    ~ScopedEnvironment() {
        if (m_saved)
            qputenv(m_name, *m_saved);
        else
            qunsetenv(m_name);
    }

private:
    const char* m_name;
    std::optional<QByteArray> m_saved;
};

const std::chrono::seconds buildInterval(halvern::build::updateCheckIntervalSeconds);

TEST(UpdateSettings, TheBuildDecidesWhenTheEnvironmentIsSilent) {
    ScopedEnvironment feed("HALVERN_UPDATE_FEED_URL", std::nullopt);
    ScopedEnvironment interval("HALVERN_UPDATE_CHECK_INTERVAL", std::nullopt);
    const UpdateSettings settings = UpdateSettings::fromBuildAndEnvironment();
    EXPECT_EQ(settings.feedURL.toString(), QString::fromUtf8(halvern::build::updateFeedURL));
    EXPECT_EQ(settings.checkInterval, buildInterval);
}

TEST(UpdateSettings, TheEnvironmentOverridesTheFeed) {
    {
        // The spaces around the address belong to the case: the comparison holds only if they are
        // trimmed.
        ScopedEnvironment feed("HALVERN_UPDATE_FEED_URL", " https://updates.example.org/feed.xml ");
        EXPECT_EQ(UpdateSettings::fromBuildAndEnvironment().feedURL,
                  QUrl(QStringLiteral("https://updates.example.org/feed.xml")));
    }
    {
        // Set but empty: this installation wants no update checks, whatever the build says.
        ScopedEnvironment feed("HALVERN_UPDATE_FEED_URL", QByteArray(""));
        EXPECT_TRUE(UpdateSettings::fromBuildAndEnvironment().feedURL.isEmpty());
    }
    {
        // A mistyped address is still a configured feed: the check says what is wrong with it
        // instead of claiming the build has none.
        ScopedEnvironment feed("HALVERN_UPDATE_FEED_URL", "ht tp://updates example");
        EXPECT_FALSE(UpdateSettings::fromBuildAndEnvironment().feedURL.isEmpty());
    }
}

// The last row expects 2147483647 / 1000 = 2147483 seconds, the most whole seconds whose
// milliseconds still fit a 32-bit int.
TEST(UpdateSettings, OnlyAPositiveIntervalOverridesTheBuild) {
    const struct {
        const char* value;
        std::chrono::seconds expected;
    } cases[] = {
        {"3600", std::chrono::seconds(3600)},
        {" 60 ", std::chrono::seconds(60)},
        {"0", buildInterval},
        {"-5", buildInterval},
        {"daily", buildInterval},
        {"", buildInterval},
        // Longer than a timer can count: held at the longest it can.
        {"99999999999", std::chrono::seconds(std::numeric_limits<int>::max() / 1000)},
    };
    for (const auto& c : cases) {
        ScopedEnvironment interval("HALVERN_UPDATE_CHECK_INTERVAL", QByteArray(c.value));
        EXPECT_EQ(UpdateSettings::fromBuildAndEnvironment().checkInterval, c.expected) << c.value;
    }
}

TEST(UpdateURLPolicy, HttpsAnywherePlainHttpOnlyOnLoopback) {
    const struct {
        const char* url;
        bool permitted;
    } cases[] = {
        {"https://updates.example.org/feed.xml", true},
        {"HTTPS://updates.example.org/feed.xml", true},
        {"http://127.0.0.1:8000/feed.xml", true},
        {"http://127.3.4.5/feed.xml", true},
        {"http://[::1]:8000/feed.xml", true},
        {"http://[0:0:0:0:0:0:0:1]/feed.xml", true},
        {"http://[::ffff:127.0.0.1]/feed.xml", true},
        {"http://127.1/feed.xml", true},       // QUrl writes it out as 127.0.0.1
        {"http://0x7f000001/feed.xml", true},  // and this one too
        {"http://localhost/feed.xml", true},
        {"http://LocalHost/feed.xml", true},
        {"http://[::2]/feed.xml", false},
        {"http://[::ffff:10.0.0.1]/feed.xml", false},
        {"http://126.255.255.255/feed.xml", false},
        {"http://128.0.0.1/feed.xml", false},
        {"http://localhost.example.org/feed.xml", false},
        {"http://updates.example.org/feed.xml", false},
        {"http://192.168.1.10/feed.xml", false},
        {"http://127.0.0.1.example.org/feed.xml", false},
        {"file:///etc/passwd", false},
        {"ftp://updates.example.org/feed.xml", false},
        {"javascript:alert(1)", false},
        {"https:///no-host", false},
        {"//updates.example.org/feed.xml", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isPermittedUpdateURL(QUrl(QString::fromLatin1(c.url))), c.permitted) << c.url;
}

}  // namespace
