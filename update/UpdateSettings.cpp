/*
 * Combines the values built into the program with their environment overrides and keeps the check
 * interval within what a millisecond timer can hold.
 */
#include "UpdateSettings.h"

#include "HalvernBuildSettings.h"

#include <QtGlobal>

#include <limits>

namespace {

constexpr char feedVariable[] = "HALVERN_UPDATE_FEED_URL";
constexpr char intervalVariable[] = "HALVERN_UPDATE_CHECK_INTERVAL";

// Timers count milliseconds in an int: longer intervals would wrap.
constexpr long long longestIntervalSeconds = std::numeric_limits<int>::max() / 1000;

std::chrono::seconds boundedInterval(long long seconds) {
    // With a 32-bit int the range is 1 to 2147483 seconds: 0 becomes 1, and 3000000 becomes
    // 2147483.
    return std::chrono::seconds(qBound(1LL, seconds, longestIntervalSeconds));
}

}  // namespace

UpdateSettings UpdateSettings::fromBuildAndEnvironment() {
    UpdateSettings settings;
    const QString feed = qEnvironmentVariableIsSet(feedVariable)
                             ? qEnvironmentVariable(feedVariable)
                             : QString::fromUtf8(halvern::build::updateFeedURL);
    const QString trimmedFeed = feed.trimmed();
    // Strict parsing leaves a malformed address invalid instead of repairing it.
    if (!trimmedFeed.isEmpty()) settings.feedURL = QUrl(trimmedFeed, QUrl::StrictMode);

    settings.checkInterval = boundedInterval(halvern::build::updateCheckIntervalSeconds);
    bool ok = false;
    // An unset variable reads as empty text, which fails to convert, so the build's interval
    // stays.
    const long long seconds = qEnvironmentVariable(intervalVariable).trimmed().toLongLong(&ok);
    if (ok && seconds > 0) settings.checkInterval = boundedInterval(seconds);
    return settings;
}
