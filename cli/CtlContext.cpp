/*
 * Gives the commands their shared steps: opening the library, turning NAME into a machine, and
 * refusing actions its state rules out. A command usually resolves its machine first and passes
 * the listing to refuseUnlessOffered, which combines the machine's record, its bundle lock and its
 * resting state. Whatever goes wrong on the way is printed through fail, so a caller that gets
 * none or true back must only return a failure status.
 */
#include "CtlContext.h"

#include "MachineResolver.h"
#include "TerminalText.h"
#include "runtime/BundleActivity.h"
#include "runtime/BundleLock.h"
#include "runtime/MachineRecords.h"
#include "runtime/VMInstance.h"

#include <QFileInfo>

#include <cstdio>

CtlContext::CtlContext(QCommandLineParser& parser, Engine& engine)
    : parser(parser), engine(engine), out(stdout), err(stderr) {}

VMLibrary& CtlContext::library() {
    if (!m_library) {
        const QString folder = parser.value(QStringLiteral("library"));
        // An absent or empty --library passes no folder, which selects the default. A relative
        // folder is resolved against the current directory before it becomes a file URL.
        m_library = std::make_unique<VMLibrary>(
            folder.isEmpty()
                ? std::nullopt
                : std::optional<QUrl>(QUrl::fromLocalFile(QFileInfo(folder).absoluteFilePath())));
    }
    return *m_library;
}

int CtlContext::fail(const QString& sentence) {
    // Sentences may span lines; every other control character is escaped, whatever name or
    // system message they carry.
    QStringList lines = sentence.split(QLatin1Char('\n'));
    for (QString& line : lines) line = terminalText(line);
    err << lines.join(QLatin1Char('\n')) << Qt::endl;
    return exitFailure;
}

std::optional<VMListing> CtlContext::machineArgument() {
    const QStringList positional = parser.positionalArguments();
    if (positional.size() != 1) {
        fail(QStringLiteral("Name one machine (its name, or its bundle folder's name or path)."));
        return std::nullopt;
    }
    return machineNamed(positional.first());
}

std::optional<VMListing> CtlContext::machineNamed(const QString& text) {
    auto result = machine_resolver::resolve(library().machines(), text, library().damagedBundles());
    if (auto* notFound = std::get_if<machine_resolver::NotFound>(&result)) {
        // A damaged bundle gets a sentence of its own, since "not found" would be misleading for a
        // folder the user can see.
        if (const auto damaged = machine_resolver::resolveDamaged(library().damagedBundles(), text))
            fail(damagedRefusal(*damaged));
        else
            fail(notFound->sentence);
        return std::nullopt;
    }
    return std::get<VMListing>(result);
}

std::optional<DamagedBundle> CtlContext::damagedArgument() {
    const QStringList positional = parser.positionalArguments();
    // A wrong number of names stays silent here; machineArgument, called next by a command such as
    // delete, prints the sentence for it.
    if (positional.size() != 1) return std::nullopt;
    // A machine of that name comes first, as everywhere else.
    if (std::holds_alternative<VMListing>(
            machine_resolver::resolve(library().machines(), positional.first())))
        return std::nullopt;
    return machine_resolver::resolveDamaged(library().damagedBundles(), positional.first());
}

QString CtlContext::damagedRefusal(const DamagedBundle& damaged) {
    return QStringLiteral(
               "“%1” can’t be used: its settings can’t be read, so it can only be shown (info) or "
               "deleted.\n%2")
        .arg(terminalText(QFileInfo(damaged.bundle.path()).fileName()), damaged.reason);
}

VMRunState CtlContext::runState(const VMListing& listing) {
    // The order matters. A record is the most exact answer, a held lock without one still means in
    // use, and only when neither exists do the bundle's own files decide the state.
    if (const auto record = MachineRecords::find(listing.bundle.path())) return record->state;
    // Held by a program that keeps no record (an older Halvern, flock(1)): in use all the same.
    if (BundleLock::isLocked(listing.bundle.url)) return VMRunState::running();
    return VMInstance::restingStateOf(listing.bundle);
}

QString CtlContext::whereItRuns(const VMListing& listing) {
    if (const auto record = MachineRecords::find(listing.bundle.path()))
        return record->whereItRuns();
    return BundleLock::isLocked(listing.bundle.url) ? QStringLiteral("another program") : QString();
}

// Returns true when the action was refused and the sentence is already printed, false when the
// caller may go on. It looks at the state once and holds nothing, so a command that needs the
// machine to stay unused must take the lock itself, as clone does for a copy.
bool CtlContext::refuseUnlessOffered(const VMListing& listing, VMAction action,
                                     const std::optional<saved_state::DiskChange>& change) {
    const VMRunState state = runState(listing);
    if (actionsOffered(state).testFlag(action)) return false;
    const QString name = terminalText(listing.metadata.name);
    // An active machine gets no saved-state sentence. For one at rest, the disk change takes
    // precedence over the action: clone passes edit together with duplicate, so its user reads
    // about duplicating.
    const QString suspended = state.isActive() ? QString()
                              : change         ? saved_state::diskRefusal(*change, name)
                                               : savedStateRefusal(action, name);
    if (!suspended.isEmpty()) {
        fail(suspended);
    } else if (MachineRecords::find(listing.bundle.path())) {
        // Reached when there is no saved-state sentence. A record means the machine itself is
        // running and can be shut down, while a lock alone may belong to a copy in progress, for
        // which that advice would be wrong.
        fail(QStringLiteral("“%1” is running. Shut it down first.").arg(name));
    } else {
        // Locked by a program that keeps no machine record: a clone or a snapshot, or an
        // older Halvern running it.
        fail(bundle_activity::busyRefusal(listing.bundle.url, name));
    }
    return true;
}
