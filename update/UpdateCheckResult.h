#pragma once

#include "Appcast.h"

#include <QMetaType>
#include <QString>

#include <optional>

/// What one update check found.
struct UpdateCheckResult {
    enum class Outcome { upToDate, updateAvailable, failed };

    Outcome outcome = Outcome::failed;
    /// The newest release in the feed: the newer version when an update is available; for
    /// upToDate the feed's newest release, if it listed any.
    std::optional<AppcastItem> newestItem;
    /// The sentence shown when the check failed.
    QString errorDescription;

    static UpdateCheckResult failure(const QString& errorDescription);
    /// Compares the feed's newest release with the running version.
    static UpdateCheckResult fromAppcast(const Appcast& appcast,
                                         const AppcastVersion& currentVersion);
};

Q_DECLARE_METATYPE(UpdateCheckResult)
