/*
 * Maps a run state to the words and the symbol the detail pane shows, through one switch over the
 * state's kind; nothing is stored between calls.
 */
#include "RunStatePresentation.h"

#include <QCoreApplication>

RunStatePresentation RunStatePresentation::of(const VMRunState& state) {
    // The texts are looked up under the VMDetailView context, so their translations must be filed
    // there and not under this type's name.
    auto tr = [](const char* text) { return QCoreApplication::translate("VMDetailView", text); };
    switch (state.kind()) {
        case VMRunState::Kind::stopped:
            return {tr("Stopped"), QStringLiteral("stop.circle")};
        case VMRunState::Kind::starting:
            return {tr("Starting\u2026"), QStringLiteral("clock")};
        case VMRunState::Kind::running:
            return {tr("Running"), QStringLiteral("play.circle")};
        case VMRunState::Kind::paused:
            return {tr("Paused"), QStringLiteral("pause.circle")};
        case VMRunState::Kind::stopping:
            return {tr("Stopping\u2026"), QStringLiteral("clock")};
        case VMRunState::Kind::suspending:
            return {tr("Suspending\u2026"), QStringLiteral("clock")};
        case VMRunState::Kind::suspended:
            return {tr("Suspended"), QStringLiteral("pause.circle")};
        case VMRunState::Kind::failed:
            // The failure's own message is left to the runner window.
            return {tr("Stopped (failed to start)"), QStringLiteral("exclamationmark.triangle")};
    }
    // Reached just by a kind the switch doesn't name, which then shows no text and no symbol.
    return {};
}
