#pragma once

#include "library/Error.h"

#include <QString>

/// Errors of the QEMU backend share one domain; the engine's checks use code 2, a machine's
/// own start and run code 1.
namespace qemu_errors {

inline const QString domain = QStringLiteral("Halvern.QEMU");

inline Error make(int code, const QString& description) { return Error(domain, code, description); }

inline Error emulatorNotInstalled(int code, const QString& programName) {
    return make(code, QStringLiteral("QEMU (%1) is not installed.").arg(programName));
}

}  // namespace qemu_errors
