/*
 * Turns a run state into one short word; a failure adds its text, so a message of "disk full"
 * reads "failed(disk full)". The switch has no default, which lets compiler warnings point out a
 * missing Kind; an unlisted value gives a null string.
 */
#include "VMRunState.h"

QString debugDescription(const VMRunState& state) {
    switch (state.kind()) {
        case VMRunState::Kind::stopped:
            return QStringLiteral("stopped");
        case VMRunState::Kind::starting:
            return QStringLiteral("starting");
        case VMRunState::Kind::running:
            return QStringLiteral("running");
        case VMRunState::Kind::paused:
            return QStringLiteral("paused");
        case VMRunState::Kind::stopping:
            return QStringLiteral("stopping");
        case VMRunState::Kind::suspending:
            return QStringLiteral("suspending");
        case VMRunState::Kind::suspended:
            return QStringLiteral("suspended");
        case VMRunState::Kind::failed:
            return QStringLiteral("failed(%1)").arg(state.message());
    }
    return {};
}
