#include "VMActions.h"

VMActions actionsOffered(const VMRunState& state) {
    using Kind = VMRunState::Kind;
    switch (state.kind()) {
        case Kind::stopped:
        case Kind::failed:
            return VMAction::start | VMAction::edit | VMAction::remove | VMAction::changeInstaller;
        case Kind::running:
            return VMAction::shutDown | VMAction::forceStop;
        // A halted guest cannot answer the power button; starting and stopping machines have
        // not got as far as listening to it, or have already heard it.
        case Kind::starting:
        case Kind::paused:
        case Kind::stopping:
            return VMAction::forceStop;
    }
    return {};
}
