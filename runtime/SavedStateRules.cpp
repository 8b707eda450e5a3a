/*
 * Words the two refusals for a suspended machine, with its name filled in; savedStateRefusal()
 * picks between them by action, and both offer the same ways out: resume and shut down, or discard
 * the state.
 */
#include "SavedStateRules.h"

QString saved_state::editRefusal(const QString& machineName) {
    return QStringLiteral(
               "“%1” is suspended, and its saved state needs the processors, memory "
               "and devices it was saved with. Resume it and shut it down, or discard "
               "its saved state, to edit it.")
        .arg(machineName);
}

QString saved_state::installerRefusal(const QString& machineName) {
    return QStringLiteral(
               "“%1” is suspended with its installer as it was. Resume it and shut it "
               "down, or discard its saved state, to change the installer.")
        .arg(machineName);
}
