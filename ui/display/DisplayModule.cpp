/*
 * Loads the display module at most once through entry() and keeps the outcome, entry or error
 * text, in one static record that unavailableReason() reads; loadFrom() does the loading and
 * leaves that record alone.
 */
#include "DisplayModule.h"

#include <QCoreApplication>

namespace display_module {
namespace {

QString tr(const char* text) { return QCoreApplication::translate("DisplayModule", text); }

struct Remembered {
    bool tried = false;
    LoadResult result;
};

Remembered& loaded() {
    static Remembered state;
    return state;
}

}  // namespace

LoadResult loadFrom(const QString& path) {
    // Both sentences are handed over with %1 still unfilled.
    return module_loader::loadEntry<Entry>(
        path, kEntryPoint, kInterfaceVersion,
        tr("The machine’s display cannot be shown: Halvern’s display component could not be "
           "loaded (%1). Reinstalling Halvern may repair it."),
        tr("The machine’s display cannot be shown: the display component %1 belongs to another "
           "version of Halvern. Reinstalling Halvern may repair it."));
}

QString modulePath() {
    return module_loader::modulePath(QStringLiteral(HALVERN_DISPLAY_MODULE_FILE));
}

const Entry* entry() {
    Remembered& state = loaded();
    if (!state.tried) {
        // Set whatever the outcome, so a failure is remembered too: later calls return null
        // without loading or warning again.
        state.tried = true;
        state.result = loadFrom(modulePath());
        if (!state.result.entry) qWarning("%s", qUtf8Printable(state.result.error));
    }
    return state.result.entry;
}

QString unavailableReason() { return loaded().result.error; }

}  // namespace display_module
