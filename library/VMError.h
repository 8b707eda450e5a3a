#pragma once

#include "Error.h"

/// The failures the system detects itself, each with its fixed user-facing sentence.
class VMError : public Error {
public:
    enum class Kind {
        missingBundleFile = 1,
        configurationInvalid = 2,
        diskCreationFailed = 3,
        installerMediaMissing = 4,
        unsupportedHardwareModel = 5,
        firmwareSettingsUnusable = 6,
        foreignSavedState = 7,
    };

    static VMError missingBundleFile(const QString& fileName);
    static VMError configurationInvalid(const QString& reason);
    /// With the system's reason, when known, in parentheses after the fixed sentence.
    static VMError diskCreationFailed(const QString& reason = {});
    /// With the path, the sentence names the file the user has to find again.
    static VMError installerMediaMissing(const QString& path = {});
    static VMError unsupportedHardwareModel();
    /// A firmware file of the bundle that cannot be used as it is (`problem`, a sentence); the
    /// text says how to recover.
    static VMError firmwareSettingsUnusable(const QString& problem);
    /// A saved state this computer did not write, or one changed since: never resumed.
    static VMError foreignSavedState();

    Kind kind() const { return m_kind; }
    /// The file name of missingBundleFile, the reason of configurationInvalid and
    /// diskCreationFailed, the problem of firmwareSettingsUnusable, the path of
    /// installerMediaMissing; empty otherwise.
    const QString& payload() const { return m_payload; }

    static inline const QString errorDomain = QStringLiteral("Halvern.VMError");

private:
    VMError(Kind kind, QString payload, QString description);

    Kind m_kind;
    QString m_payload;
};
