#include "VMActions.h"

#include "SavedStateRules.h"

VMActions actionsOffered(const VMRunState& state, bool hasSavedState) {
    using Kind = VMRunState::Kind;
    switch (state.kind()) {
        case Kind::stopped:
        case Kind::failed:
            if (hasSavedState) break;
            return VMAction::start | VMAction::edit | VMAction::remove | VMAction::changeInstaller |
                   VMAction::changePortForwards | VMAction::takeSnapshot;
        case Kind::suspended:
            break;
        case Kind::running:
            return VMAction::shutDown | VMAction::forceStop | VMAction::suspend |
                   VMAction::changePortForwards | VMAction::takeSnapshot;
        // A halted guest cannot answer the power button, but its state can be saved, and its
        // emulator still takes monitor commands, forwards included.
        case Kind::paused:
            return VMAction::forceStop | VMAction::suspend | VMAction::changePortForwards |
                   VMAction::takeSnapshot;
        // Starting and stopping machines have not got as far as listening to the power button,
        // or have already heard it; a save under way ends in suspended or running again.
        case Kind::starting:
        case Kind::stopping:
        case Kind::suspending:
            return VMAction::forceStop;
    }
    // A fresh boot over a disk the saved guest still has mounted would corrupt it, so the
    // state is resumed or thrown away, never left behind.
    return VMAction::start | VMAction::remove | VMAction::discardSavedState;
}

QString savedStateRefusal(VMAction action, const QString& machineName) {
    switch (action) {
        case VMAction::edit:
            return saved_state::editRefusal(machineName);
        case VMAction::changeInstaller:
            return saved_state::installerRefusal(machineName);
        default:
            return {};
    }
}
