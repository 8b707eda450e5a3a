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
    };

    static VMError missingBundleFile(const QString& fileName);
    static VMError configurationInvalid(const QString& reason);
    static VMError diskCreationFailed();
    /// With the path, the sentence names the file the user has to find again.
    static VMError installerMediaMissing(const QString& path = {});
    static VMError unsupportedHardwareModel();

    Kind kind() const { return m_kind; }
    /// The file name of missingBundleFile, the reason of configurationInvalid or the path of
    /// installerMediaMissing; empty otherwise.
    const QString& payload() const { return m_payload; }

    static inline const QString errorDomain = QStringLiteral("Halvern.VMError");

private:
    VMError(Kind kind, QString payload, QString description);

    Kind m_kind;
    QString m_payload;
};
