/*
 * Turns a run state's kind into its stored text and back, with one switch as the sole table of
 * names, and builds the diagnostic text on top of it.
 */
#include "VMRunState.h"

namespace {

// Must list every kind: one left out would still be written by storedName() but read back as none.
constexpr VMRunState::Kind allKinds[] = {VMRunState::Kind::stopped,    VMRunState::Kind::starting,
                                         VMRunState::Kind::running,    VMRunState::Kind::paused,
                                         VMRunState::Kind::stopping,   VMRunState::Kind::failed,
                                         VMRunState::Kind::suspending, VMRunState::Kind::suspended};

}  // namespace

QString storedName(VMRunState::Kind kind) {
    switch (kind) {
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
            return QStringLiteral("failed");
    }
    // Reached only by a value outside the enumerators; without a default case, compilers can warn
    // about an unhandled kind.
    return {};
}

std::optional<VMRunState::Kind> kindFromStoredName(const QString& name) {
    for (const VMRunState::Kind kind : allKinds) {
        // Exact, case-sensitive match: "paused" gives paused, "Paused" or empty text gives none.
        if (storedName(kind) == name) return kind;
    }
    return std::nullopt;
}

QString debugDescription(const VMRunState& state) {
    if (state.kind() == VMRunState::Kind::failed)
        return QStringLiteral("failed(%1)").arg(state.message());
    return storedName(state.kind());
}
