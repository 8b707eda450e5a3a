/*
 * Implements the snapshot command: one entry point checks the arguments, finds the machine and
 * then lists, takes, reverts to or deletes a snapshot. Work on a machine that isn't active goes
 * straight to VMSnapshots, after a check that the change is offered. Taking a snapshot of an
 * active machine is instead sent as a request to the process that runs it. An Error thrown by the
 * snapshot work becomes a printed failure, and results are printed once the work has succeeded.
 */
#include "CtlCommand.h"
#include "CtlContext.h"
#include "TerminalText.h"
#include "runtime/BundleActivity.h"
#include "runtime/MachineControl.h"
#include "runtime/MachineRecords.h"
#include "runtime/VMSnapshots.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

const QString usage = QStringLiteral(
    "Use: halvernctl snapshot take NAME [--name SNAPSHOT] [--memory] | list NAME [--json] | "
    "revert NAME SNAPSHOT | delete NAME SNAPSHOT");
const QString memoryOption = QStringLiteral("memory");
/// Saving a large guest's memory under emulation takes a while.
constexpr std::chrono::minutes liveTimeout{10};

void declareSnapshot(QCommandLineParser& parser) {
    parser.addPositionalArgument(QStringLiteral("ACTION"),
                                 QStringLiteral("take, list, revert or delete."));
    parser.addPositionalArgument(QStringLiteral("NAME"), QStringLiteral("The machine."));
    parser.addPositionalArgument(
        QStringLiteral("SNAPSHOT"),
        QStringLiteral("The snapshot's name or identifier (revert, delete)."),
        QStringLiteral("[SNAPSHOT]"));
    parser.addOption({QStringLiteral("name"),
                      QStringLiteral("The new snapshot's name (take; default: the date and time)."),
                      QStringLiteral("SNAPSHOT")});
    parser.addOption(
        {memoryOption, QStringLiteral("Keep a running machine's memory too; reverting to the "
                                      "snapshot resumes it there (take).")});
    parser.addOption({QStringLiteral("json"), QStringLiteral("Print JSON (list).")});
}

// The date is written in UTC, so the output doesn't depend on the time zone of the computer; the
// table for people uses local time instead. Names stay raw here because JSON does its own
// escaping.
QJsonObject snapshotJson(const VMSnapshot& snapshot) {
    return QJsonObject{{"identifier", snapshot.identifier},
                       {"name", snapshot.name},
                       {"date", snapshot.date.toUTC().toString(Qt::ISODate)},
                       {"includesMemory", snapshot.includesMemory}};
}

int list(CtlContext& c, const VMSnapshots& snapshots) {
    const std::vector<VMSnapshot> all = snapshots.list();
    // This comes before the check for an empty list, so a script that asks for JSON gets an empty
    // array instead of the sentence "No snapshots."
    if (c.parser.isSet(QStringLiteral("json"))) {
        QJsonArray array;
        for (const VMSnapshot& snapshot : all) array.append(snapshotJson(snapshot));
        // Indented output already ends with a newline, so none is added.
        c.out << QJsonDocument(array).toJson(QJsonDocument::Indented);
        return 0;
    }
    if (all.empty()) {
        c.out << "No snapshots." << Qt::endl;
        return 0;
    }
    for (const VMSnapshot& snapshot : all) {
        // Both labels are padded to the same width, which keeps the names in one column.
        c.out << snapshot.date.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) << "  "
              << (snapshot.includesMemory ? "with memory   " : "disk only     ")
              << terminalText(snapshot.name) << Qt::endl;
    }
    return 0;
}

/// The process that runs the machine takes the snapshot: only it drives the emulator.
int takeLive(CtlContext& c, const VMListing& listing) {
    const QString machine = terminalText(listing.metadata.name);
    // Only a program that keeps a record of the machine can be asked; the lock alone is a
    // clone or another snapshot under way, or a program that runs it and can't be asked.
    if (!MachineRecords::find(listing.bundle.path()))
        return c.fail(bundle_activity::busyRefusal(listing.bundle.url, machine));
    // A recorded machine may still be in a state that doesn't offer a snapshot, so the state is
    // read again here and checked before the request is sent.
    if (!actionsOffered(c.runState(listing)).testFlag(VMAction::takeSnapshot)) {
        return c.fail(QStringLiteral("“%1” can have a snapshot taken once it runs or has stopped.")
                          .arg(machine));
    }
    // The default name is settled on this side, before the request, so the same name goes to the
    // other process and into the message below. A name made of spaces counts as absent.
    QString name = c.parser.value(QStringLiteral("name")).trimmed();
    if (name.isEmpty()) name = VMSnapshots::defaultName();
    const bool memory = c.parser.isSet(memoryOption);
    // The request yields an error sentence on failure and nothing on success, so a value here
    // means that the snapshot can't be reported as taken.
    if (const auto error =
            machine_control::requestSnapshot(listing.bundle.url, name, memory, liveTimeout))
        return c.fail(*error);
    c.out << (memory ? QStringLiteral("Took the snapshot “%1” of “%2” with its memory; it runs on.")
                     : QStringLiteral("Took the snapshot “%1” of “%2”; it runs on."))
                 .arg(terminalText(name), machine)
          << Qt::endl;
    return 0;
}

int runSnapshot(CtlContext& c) {
    const QStringList positional = c.parser.positionalArguments();
    // value(0) gives an empty string when there are no arguments, which matches no action and so
    // ends in the usage text.
    const QString action = positional.value(0);
    const bool needsSnapshot = action == u"revert" || action == u"delete";
    const bool known = needsSnapshot || action == u"take" || action == u"list";
    // The exact count is what lets the code below index positional[1], and positional[2] for
    // revert and delete. "take VM" has two arguments and "revert VM SNAP" three; a name with
    // spaces that isn't quoted counts as several and is refused.
    if (!known || positional.size() != (needsSnapshot ? 3 : 2)) return c.fail(usage);
    const bool memory = c.parser.isSet(memoryOption);
    if (memory && action != u"take") return c.fail(usage);

    const auto listing = c.machineNamed(positional[1]);
    if (!listing) return exitFailure;
    const QString machine = terminalText(listing->metadata.name);
    VMSnapshots snapshots(listing->bundle);
    // What a snapshot command killed before left goes first, whatever this one does.
    snapshots.sweep();
    try {
        if (action == u"list") return list(c, snapshots);
        // The active case must branch off before the edit check below, because here the other
        // process does the work. Listing branches off earlier still and needs neither check.
        if (action == u"take" && c.runState(*listing).isActive()) return takeLive(c, *listing);
        // --memory was refused above for other actions, so this is a take of a machine that isn't
        // active and has no memory to keep.
        if (memory) {
            return c.fail(QStringLiteral("“%1” isn't running: only a running machine has memory "
                                         "to keep.")
                              .arg(machine));
        }
        using saved_state::DiskChange;
        // The kind of change goes along with the edit action, so the check can tell taking,
        // reverting and deleting apart. The last branch can only be delete, since list has
        // returned and unknown actions were refused.
        const DiskChange change = action == u"take"     ? DiskChange::takeSnapshot
                                  : action == u"revert" ? DiskChange::revertToSnapshot
                                                        : DiskChange::deleteSnapshot;
        // True means refused. This check has to precede every change to the bundle made below.
        if (c.refuseUnlessOffered(*listing, VMAction::edit, change)) return exitFailure;
        if (action == u"take") {
            // The option's text is passed on as typed, and is empty without --name. The message
            // therefore uses the name in the returned snapshot, not the option.
            const VMSnapshot taken = snapshots.take(c.parser.value(QStringLiteral("name")));
            c.out << QStringLiteral("Took the snapshot “%1” of “%2”.")
                         .arg(terminalText(taken.name), machine)
                  << Qt::endl;
            return 0;
        }
        // The user's text is looked up once; revert and remove then work with the identifier
        // found, and the messages show the snapshot's name even when an identifier was typed.
        const auto snapshot = snapshots.find(positional[2]);
        if (!snapshot) {
            return c.fail(QStringLiteral("“%1” has no snapshot “%2”.")
                              .arg(machine, terminalText(positional[2])));
        }
        if (action == u"revert") {
            snapshots.revert(snapshot->identifier);
            c.out << QStringLiteral("“%1” is back at the snapshot “%2”.")
                         .arg(machine, terminalText(snapshot->name))
                  << Qt::endl;
        } else {
            snapshots.remove(snapshot->identifier);
            c.out << QStringLiteral("The snapshot “%1” of “%2” was deleted.")
                         .arg(terminalText(snapshot->name), machine)
                  << Qt::endl;
        }
        return 0;
    } catch (const Error& error) {
        return c.fail(error.localizedDescription());
    }
}

}  // namespace

const CtlCommand snapshotCommand{
    "snapshot", "take|list|revert|delete NAME [SNAPSHOT] [--name SNAPSHOT] [--memory] [--json]",
    "Takes, lists, reverts to or deletes snapshots (the disk, firmware settings and settings; "
    "a running machine's memory with --memory). A running machine can only have one taken.",
    declareSnapshot, runSnapshot};
