#pragma once

#include "AppcastVersion.h"
#include "NetworkModule.h"
#include "UpdateCheckResult.h"
#include "UpdateSettings.h"
#include "Updater.h"

#include <QTimer>

#include <atomic>
#include <functional>
#include <memory>

/// The updater: reads the appcast at the configured address, compares its newest release with
/// the running version, and reports each outcome through checkFinished. It can check only
/// once started and never runs two checks at a time; while a check runs the can-check flag is
/// false. Lives on the main thread.
class AppcastUpdater : public Updater {
    Q_OBJECT
public:
    /// The running version is the application's own (the build's project version).
    explicit AppcastUpdater(UpdateSettings settings, QObject* parent = nullptr);
    AppcastUpdater(UpdateSettings settings, AppcastVersion currentVersion,
                   QObject* parent = nullptr);
    ~AppcastUpdater() override;

    /// Lets checks start and, when a feed is configured, schedules the automatic checks: the
    /// first after the settings' firstCheckDelay, then one every checkInterval.
    void start();
    bool automaticChecksScheduled() const { return m_schedule.isActive(); }

    bool canCheckForUpdates() const override { return m_canCheckForUpdates.load(); }
    void checkForUpdates() override;
    /// A check nobody asked for, as the schedule runs it.
    void checkForUpdatesInBackground();

    const AppcastVersion& currentVersion() const { return m_currentVersion; }
    /// Where the network module comes from: the one beside the program
    /// (network_module::load) unless set. Asked at the first check.
    void setNetworkModule(std::function<network_module::LoadResult()> load);
    /// The build's own version.
    static AppcastVersion applicationVersion();

signals:
    /// A check ended; userInitiated is false for the scheduled ones.
    void checkFinished(const UpdateCheckResult& result, bool userInitiated);

private:
    void beginCheck(bool userInitiated);
    void setCanCheckForUpdates(bool value);
    void runScheduledCheck();

    UpdateSettings m_settings;
    AppcastVersion m_currentVersion;
    std::function<network_module::LoadResult()> m_loadNetwork;
    /// Made at the first check: the program starts without Qt Network.
    std::unique_ptr<network_module::Session> m_network;
    QTimer m_schedule;
    bool m_started = false;
    std::atomic<bool> m_canCheckForUpdates{false};
};
