#pragma once

#include <QString>

/// Why a suspended machine refuses changes: its saved state describes the hardware and media
/// it had, and resuming it on anything else would break the guest.
namespace saved_state {
/// For a change of processors, memory, display or name.
QString editRefusal(const QString& machineName);
/// For ejecting or reattaching the installer.
QString installerRefusal(const QString& machineName);
/// What is refused while a machine is suspended besides a change of its settings, each with a
/// sentence of its own.
enum class DiskChange { takeSnapshot, revertToSnapshot, deleteSnapshot, duplicate };
/// Its guest still has the disk mounted as it was saved, so the disk stays as it is.
QString diskRefusal(DiskChange change, const QString& machineName);
}  // namespace saved_state
