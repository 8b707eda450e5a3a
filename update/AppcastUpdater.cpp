/*
 * Checks an update feed on a timer and on request, and reports outcomes through checkFinished.
 * start() has to run first: it permits checks and arms the timer. User and scheduled checks both
 * pass through beginCheck(), which downloads the feed, parses it and compares it with the current
 * version. The canCheckForUpdates flag is the gate that keeps a second check from starting during
 * a download.
 */
#include "AppcastUpdater.h"

#include "FeedDownload.h"
#include "HalvernBuildSettings.h"

#include <algorithm>

AppcastVersion AppcastUpdater::applicationVersion() {
    // The project version is numeric by CMake's own rules, so this always parses.
    return *AppcastVersion::parse(QString::fromLatin1(halvern::build::applicationVersion));
}

AppcastUpdater::AppcastUpdater(UpdateSettings settings, QObject* parent)
    : AppcastUpdater(std::move(settings), applicationVersion(), parent) {}

AppcastUpdater::AppcastUpdater(UpdateSettings settings, AppcastVersion currentVersion,
                               QObject* parent)
    : Updater(parent),
      m_settings(std::move(settings)),
      m_currentVersion(std::move(currentVersion)),
      m_loadNetwork([] { return network_module::load(); }) {
    // Single shot, because runScheduledCheck() arms the next round itself.
    m_schedule.setSingleShot(true);
    connect(&m_schedule, &QTimer::timeout, this, &AppcastUpdater::runScheduledCheck);
}

void AppcastUpdater::start() {
    if (m_started) return;
    m_started = true;
    setCanCheckForUpdates(true);
    // Without a feed address no timer runs, yet checks stay permitted so that a user's request
    // gets an answer. The first delay never exceeds the interval: a delay of 60 s with an interval
    // of 10 s starts after 10 s.
    if (!m_settings.feedURL.isEmpty())
        m_schedule.start(std::min<std::chrono::milliseconds>(m_settings.firstCheckDelay,
                                                             m_settings.checkInterval));
}

AppcastUpdater::~AppcastUpdater() = default;

// Takes effect only until a session exists, since beginCheck() keeps the first one it gets.
void AppcastUpdater::setNetworkModule(std::function<network_module::LoadResult()> load) {
    m_loadNetwork = std::move(load);
}

void AppcastUpdater::checkForUpdates() { beginCheck(true); }

void AppcastUpdater::checkForUpdatesInBackground() { beginCheck(false); }

void AppcastUpdater::runScheduledCheck() {
    // Armed before the check, so the schedule goes on even when beginCheck() returns early.
    m_schedule.start(m_settings.checkInterval);
    checkForUpdatesInBackground();
}

void AppcastUpdater::beginCheck(bool userInitiated) {
    // A refused request ends silently, without checkFinished.
    if (!canCheckForUpdates()) return;
    if (m_settings.feedURL.isEmpty()) {
        if (userInitiated) {
            QTimer::singleShot(0, this, [this] {
                emit checkFinished(
                    UpdateCheckResult::failure(tr("Updates are not configured for this build.")),
                    true);
            });
        }
        return;
    }

    // The module is loaded on the first check that needs it. A failed load is not remembered, so
    // the next check tries again.
    if (!m_network) {
        const network_module::LoadResult network = m_loadNetwork();
        if (!network.entry) {
            // Told like every other outcome, on a later turn.
            QTimer::singleShot(0, this, [this, userInitiated, error = network.error] {
                emit checkFinished(UpdateCheckResult::failure(error), userInitiated);
            });
            return;
        }
        m_network.reset(network.entry->createSession());
    }

    setCanCheckForUpdates(false);
    auto* download = new FeedDownload(*m_network, m_settings, this);
    connect(download, &FeedDownload::finished, this,
            [this, userInitiated](const QByteArray& data, const QString& errorDescription) {
                UpdateCheckResult result;
                if (!errorDescription.isEmpty()) {
                    result = UpdateCheckResult::failure(errorDescription);
                } else if (const auto appcast = parseAppcast(data)) {
                    result = UpdateCheckResult::fromAppcast(*appcast, m_currentVersion);
                } else {
                    result = UpdateCheckResult::failure(
                        tr("The update feed couldn't be read because it isn't in the correct "
                           "format."));
                }
                // The gate reopens before the result is told, so a receiver of checkFinished can
                // start another check.
                setCanCheckForUpdates(true);
                emit checkFinished(result, userInitiated);
            });
}

void AppcastUpdater::setCanCheckForUpdates(bool value) {
    // exchange() returns the previous value, so the signal is emitted only on a real change.
    if (m_canCheckForUpdates.exchange(value) == value) return;
    emit canCheckForUpdatesChanged();
}
