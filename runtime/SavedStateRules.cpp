/*
 * Builds the sentences shown when a suspended machine refuses a change; the functions only format
 * text around the machine's name, and finding out whether it is suspended is left to the caller.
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

QString saved_state::diskRefusal(DiskChange change, const QString& machineName) {
    // Stays empty unless a case fills it. The switch has no default, so a new DiskChange needs its
    // own phrase here.
    QString what;
    switch (change) {
        case DiskChange::takeSnapshot:
            what = QStringLiteral("to take a snapshot of it");
            break;
        case DiskChange::revertToSnapshot:
            what = QStringLiteral("to revert it to a snapshot");
            break;
        case DiskChange::deleteSnapshot:
            what = QStringLiteral("to delete its snapshots");
            break;
        case DiskChange::duplicate:
            what = QStringLiteral("to duplicate it");
            break;
    }
    // Both values go in through one arg() call, so a “%2” inside a machine's name stays as it is.
    return QStringLiteral(
               "“%1” is suspended, and its saved guest still has its disk in use. Resume it and "
               "shut it down, or discard its saved state, %2.")
        .arg(machineName, what);
}
