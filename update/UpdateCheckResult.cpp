/*
 * Builds the result of an update check, either from an error sentence or from a feed's newest
 * release.
 */
#include "UpdateCheckResult.h"

UpdateCheckResult UpdateCheckResult::failure(const QString& errorDescription) {
    UpdateCheckResult result;
    result.outcome = Outcome::failed;
    result.errorDescription = errorDescription;
    return result;
}

UpdateCheckResult UpdateCheckResult::fromAppcast(const Appcast& appcast,
                                                 const AppcastVersion& currentVersion) {
    UpdateCheckResult result;
    const AppcastItem* newest = appcast.newestItem();
    if (newest) result.newestItem = *newest;
    // An equal version, an older one and a feed without releases all count as upToDate, not as
    // failures.
    result.outcome =
        newest && newest->version > currentVersion ? Outcome::updateAvailable : Outcome::upToDate;
    return result;
}
