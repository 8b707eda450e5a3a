#include "VMActions.h"

VMActions actionsOffered(const VMRunState& state) {
    using Kind = VMRunState::Kind;
    switch (state.kind()) {
        case Kind::stopped:
        case Kind::failed:
            return VMAction::start | VMAction::edit | VMAction::remove | VMAction::changeInstaller |
                   VMAction::changePortForwards;
        case Kind::running:
            return VMAction::shutDown | VMAction::forceStop | VMAction::changePortForwards;
        // A halted guest cannot answer the power button, but its emulator still takes monitor
        // commands, forwards included.
        case Kind::paused:
            return VMAction::forceStop | VMAction::changePortForwards;
        // Starting and stopping machines have not got as far as listening to the power button,
        // or have already heard it.
        case Kind::starting:
        case Kind::stopping:
            return VMAction::forceStop;
    }
    return {};
}
