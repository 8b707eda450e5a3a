#pragma once

#include "VMRunState.h"

#include <QFlags>
#include <QString>

/// What a user may do to a machine. Every place that offers these (the detail pane, the runner
/// window, the quit flow, halvernctl) asks actionsOffered() instead of deciding for itself.
enum class VMAction : unsigned {
    /// Start, or Resume for a machine with a saved state.
    start = 1u << 0,
    shutDown = 1u << 1,
    forceStop = 1u << 2,
    /// Edit: name, processors, memory, display.
    edit = 1u << 3,
    /// Delete, to the Trash or for good.
    remove = 1u << 4,
    /// Eject Installer and Reattach Installer.
    changeInstaller = 1u << 5,
    /// Save the whole state into the bundle and end the machine.
    suspend = 1u << 6,
    /// Discard Saved State…: the next start boots afresh.
    discardSavedState = 1u << 7,
    /// Port forwards: saved while at rest, opened and closed live while the emulator runs.
    changePortForwards = 1u << 8,
    /// Take Snapshot: at rest, or while the machine runs on (revert and delete need it at
    /// rest, as edit does).
    takeSnapshot = 1u << 9,
};
Q_DECLARE_FLAGS(VMActions, VMAction)
Q_DECLARE_OPERATORS_FOR_FLAGS(VMActions)

/// The actions a machine in this state allows. The bundle of a machine in use is never
/// changed under its emulator, so edit, remove and changeInstaller need it at rest.
/// hasSavedState: the bundle holds a saved state. A machine at rest with one (suspended, or
/// failed to resume) may only be resumed, discarded or deleted: its state needs the
/// hardware and media it was saved with.
VMActions actionsOffered(const VMRunState& state, bool hasSavedState = false);

/// Why a machine at rest with a saved state does not offer the action, for views that explain
/// rather than hide it; empty for actions such a machine offers or refuses for no such reason.
QString savedStateRefusal(VMAction action, const QString& machineName);
