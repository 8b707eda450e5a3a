/*
 * Builds the errors about virtual machines, pairing a kind and a raw payload with a finished
 * sentence for the user. Each factory puts its argument into the sentence and also passes it on
 * unchanged as the payload, so code can read the detail without parsing text. Factories without an
 * argument leave the payload empty.
 */
#include "VMError.h"

// The kind's number doubles as the error code, so renumbering the kinds changes the codes.
VMError::VMError(Kind kind, QString payload, QString description)
    : Error(errorDomain, int(kind), std::move(description)),
      m_kind(kind),
      m_payload(std::move(payload)) {}

VMError VMError::missingBundleFile(const QString& fileName) {
    return VMError(Kind::missingBundleFile, fileName,
                   QStringLiteral("The virtual machine is missing a required file: ") + fileName +
                       QLatin1Char('.'));
}

// No full stop is added, so the message ends exactly as the reason does.
VMError VMError::configurationInvalid(const QString& reason) {
    return VMError(Kind::configurationInvalid, reason,
                   QStringLiteral("The virtual machine configuration is invalid: ") + reason);
}

// An empty reason drops the brackets instead of showing an empty pair.
VMError VMError::diskCreationFailed(const QString& reason) {
    return VMError(Kind::diskCreationFailed, reason,
                   reason.isEmpty()
                       ? QStringLiteral("Failed to create the virtual machine's disk image.")
                       : QStringLiteral("Failed to create the virtual machine's disk image. (%1)")
                             .arg(reason));
}

VMError VMError::installerMediaMissing(const QString& path) {
    if (path.isEmpty())
        return VMError(Kind::installerMediaMissing, {},
                       QStringLiteral("The installer media could not be found."));
    return VMError(
        Kind::installerMediaMissing, path,
        QStringLiteral("The installer media \u201C%1\u201D could not be found.").arg(path));
}

VMError VMError::unsupportedHardwareModel() {
    return VMError(Kind::unsupportedHardwareModel, {},
                   QStringLiteral("This computer can't run the selected macOS configuration."));
}

// The advice follows after a space, so the problem must be a complete sentence with its own full
// stop.
VMError VMError::firmwareSettingsUnusable(const QString& problem) {
    return VMError(Kind::firmwareSettingsUnusable, problem,
                   problem + QStringLiteral(" Reset the machine's firmware settings to start over "
                                            "with fresh ones."));
}

// Also raised for a state written here but changed since, because its stamp no longer matches a
// record.
VMError VMError::foreignSavedState() {
    return VMError(Kind::foreignSavedState, {},
                   QStringLiteral("This machine's saved state was not made on this computer. "
                                  "Resuming it could let whoever made it run programs here."));
}
