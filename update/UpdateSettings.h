#pragma once

#include <QUrl>

#include <chrono>

/// How the updater finds and fetches the feed. The feed address and the check interval come from
/// the build (CMake cache variables) or the installation (environment variables), never from the
/// code; the limits have defaults here and are adjustable for tests.
struct UpdateSettings {
    /// Empty: this build has no update feed; no automatic check runs and a manual check says so.
    QUrl feedURL;
    std::chrono::seconds checkInterval{0};
    /// The first automatic check comes this long after the updater starts (never later than one
    /// interval).
    std::chrono::milliseconds firstCheckDelay{std::chrono::minutes(1)};
    /// Upper bound on one whole fetch, connection and redirects included.
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};
    int maximumRedirects = 5;
    qint64 maximumFeedSize = 4 * 1024 * 1024;

    /// The build's settings, each overridden by its environment variable when that is set:
    /// HALVERN_UPDATE_FEED_URL (set but empty switches updates off) and
    /// HALVERN_UPDATE_CHECK_INTERVAL (seconds; anything but a positive number is ignored).
    static UpdateSettings fromBuildAndEnvironment();
};
