/*
 * Duplicates a machine, either by copying its files or by linking to its disk. The new name is
 * settled first; then the library's createBundle hands a draft bundle to a callback, which fills
 * it through machine_duplicate. Only the copying path holds the original's lock, for as long as
 * the files are read. An Error from either path ends in one failure sentence.
 */
#include "CtlCommand.h"
#include "CtlContext.h"
#include "TerminalText.h"
#include "runtime/BundleActivity.h"
#include "runtime/BundleLock.h"
#include "runtime/MachineDuplicate.h"

namespace {

void declareClone(QCommandLineParser& parser) {
    parser.addPositionalArgument(QStringLiteral("NAME"), QStringLiteral("The machine."));
    parser.addOption({QStringLiteral("name"),
                      QStringLiteral("The new machine's name (default: “NAME copy”)."),
                      QStringLiteral("NEW")});
    parser.addOption({QStringLiteral("linked"),
                      QStringLiteral("Share the original's disk as it is now, read-only, instead "
                                     "of copying it: made at once, and both keep running.")});
}

int runClone(CtlContext& c) {
    const auto listing = c.machineArgument();
    if (!listing ||
        c.refuseUnlessOffered(*listing, VMAction::edit, saved_state::DiskChange::duplicate))
        return exitFailure;
    // A blank name, such as --name " ", trims to empty and gets the default too. Only the default
    // is worked out against the names already taken.
    QString name = c.parser.value(QStringLiteral("name")).trimmed();
    if (name.isEmpty()) {
        QStringList taken;
        for (const VMListing& machine : c.library().machines()) taken << machine.metadata.name;
        name = machine_duplicate::nameFor(listing->metadata.name, taken);
    }
    try {
        if (c.parser.isSet(QStringLiteral("linked"))) {
            c.library().createBundle(name, [&](const VMBundle& draft) {
                machine_duplicate::linkMachine(listing->bundle, draft, name);
            });
        } else {
            // Not started while its files are copied.
            const bundle_activity::Record busy(listing->bundle.url,
                                               bundle_activity::Activity::cloning);
            // The state check above holds only for its moment, so the lock is what keeps the
            // original still during the copy. It is declared after the activity record and
            // therefore released before the record goes away, and both last until createBundle has
            // returned or thrown.
            const auto lock = BundleLock::tryAcquire(listing->bundle.url);
            if (!lock) {
                return c.fail(bundle_activity::busyRefusal(listing->bundle.url,
                                                           terminalText(listing->metadata.name)));
            }
            c.library().createBundle(name, [&](const VMBundle& draft) {
                machine_duplicate::copyMachine(listing->bundle, draft, name);
            });
        }
    } catch (const Error& error) {
        return c.fail(error.localizedDescription());
    }
    c.out << QStringLiteral("“%1” was duplicated as “%2”.")
                 .arg(terminalText(listing->metadata.name), terminalText(name))
          << Qt::endl;
    return 0;
}

}  // namespace

const CtlCommand cloneCommand{
    "clone", "NAME [--name NEW] [--linked]",
    "Duplicates a stopped machine: a new machine with its own identifier and a copy of the "
    "disk, firmware settings and snapshots.",
    declareClone, runClone};
