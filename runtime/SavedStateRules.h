#pragma once

#include <QString>

/// Why a suspended machine refuses changes: its saved state describes the hardware and media
/// it had, and resuming it on anything else would break the guest.
namespace saved_state {
/// For a change of processors, memory, display or name.
QString editRefusal(const QString& machineName);
/// For ejecting or reattaching the installer.
QString installerRefusal(const QString& machineName);
}  // namespace saved_state
