#pragma once

#include "VMRunState.h"

#include <QFlags>

/// What a user may do to a machine. Every place that offers these (the detail pane, the runner
/// window, the quit flow, halvernctl) asks actionsOffered() instead of deciding for itself.
enum class VMAction : unsigned {
    start = 1u << 0,
    shutDown = 1u << 1,
    forceStop = 1u << 2,
    /// Edit: name, processors, memory, display.
    edit = 1u << 3,
    /// Delete, to the Trash or for good.
    remove = 1u << 4,
    /// Eject Installer and Reattach Installer.
    changeInstaller = 1u << 5,
};
Q_DECLARE_FLAGS(VMActions, VMAction)
Q_DECLARE_OPERATORS_FOR_FLAGS(VMActions)

/// The actions a machine in this state allows. The bundle of a machine in use is never
/// changed under its emulator, so edit, remove and changeInstaller need it at rest.
VMActions actionsOffered(const VMRunState& state);
