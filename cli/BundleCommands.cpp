/*
 * Carries out the halvernctl commands that change or remove an existing bundle. A run function
 * resolves NAME to a listing, asks refuseUnlessOffered whether the machine's state permits the
 * action, and only then touches the library or the firmware settings. Both of those steps print
 * their own sentence when they say no, so the caller just returns exitFailure. Deleting also
 * accepts a bundle whose settings can't be read; that path is checked for a held lock instead of a
 * machine state. The constants at the end tie the functions to their options and help text.
 */
#include "CtlCommand.h"
#include "CtlContext.h"
#include "TerminalText.h"
#include "runtime/BundleLock.h"
#include "runtime/VMConfigurationBuilder.h"

#include <QFileInfo>

namespace {

void declareMachine(QCommandLineParser& parser) {
    parser.addPositionalArgument(QStringLiteral("NAME"), QStringLiteral("The machine."));
}

int runEject(CtlContext& c) {
    const auto listing = c.machineArgument();
    if (!listing || c.refuseUnlessOffered(*listing, VMAction::changeInstaller)) return exitFailure;
    // An installer that is already gone counts as success: a second eject prints this line and
    // exits with 0, without asking the library to change anything.
    if (!listing->metadata.needsInstall) {
        c.out << QStringLiteral("“%1” has no installer attached.")
                     .arg(terminalText(listing->metadata.name))
              << Qt::endl;
        return 0;
    }
    c.library().ejectInstaller(*listing);
    // The outcome is judged by reading the bundle again: no listing at that URL, or one that still
    // needs its installer, means the eject did not take effect.
    const auto after = c.library().listing(listing->bundle.url);
    if (!after || after->metadata.needsInstall)
        return c.fail(QStringLiteral("The installer of “%1” could not be ejected.")
                          .arg(terminalText(listing->metadata.name)));
    c.out << QStringLiteral("“%1” boots from its disk from now on.")
                 .arg(terminalText(listing->metadata.name))
          << Qt::endl;
    return 0;
}

int runReattach(CtlContext& c) {
    const auto listing = c.machineArgument();
    if (!listing || c.refuseUnlessOffered(*listing, VMAction::changeInstaller)) return exitFailure;
    // Failure arrives here as an Error, so the confirmation below is reached only when nothing was
    // thrown.
    try {
        c.library().reattachInstaller(*listing);
    } catch (const Error& error) {
        return c.fail(error.localizedDescription());
    }
    c.out << QStringLiteral("“%1” starts from its installer next time.")
                 .arg(terminalText(listing->metadata.name))
          << Qt::endl;
    return 0;
}

void declareDelete(QCommandLineParser& parser) {
    declareMachine(parser);
    parser.addOption({QStringLiteral("permanently"),
                      QStringLiteral("Delete for good instead of moving to the Trash.")});
}

/// A machine (VMListing) or a bundle whose settings can't be read (DamagedBundle).
template <typename Bundle>
int deleteBundle(CtlContext& c, const Bundle& bundle, const QString& name) {
    // The success lines print the name as it is, so callers must pass it through terminalText
    // first.
    if (c.parser.isSet(QStringLiteral("permanently"))) {
        c.library().deletePermanently(bundle);
        const QUrl& url = bundle.bundle.url;
        // Both lookups are needed: a bundle left behind without readable settings is no longer a
        // machine, but can still be found as a damaged one.
        if (c.library().listing(url) || c.library().damagedBundle(url))
            return c.fail(QStringLiteral("“%1” could not be deleted.").arg(name));
        c.out << QStringLiteral("“%1” was deleted.").arg(name) << Qt::endl;
        return 0;
    }
    try {
        c.library().moveToTrash(bundle);
    } catch (const Error& error) {
        // A missing Trash never turns into a permanent deletion: the files stay, and the user has
        // to ask again with --permanently. Other errors are reported without that hint.
        if (!VMLibrary::isTrashUnavailable(error)) return c.fail(error.localizedDescription());
        return c.fail(error.localizedDescription() +
                      QStringLiteral("\nThis volume doesn't support the Trash. To delete it for "
                                     "good, use --permanently."));
    }
    c.out << QStringLiteral("“%1” was moved to the Trash.").arg(name) << Qt::endl;
    return 0;
}

int runDelete(CtlContext& c) {
    // Tried first because damagedArgument prints nothing. When NAME means a healthy machine,
    // matches nothing or is absent, it returns none and machineArgument below resolves it or
    // prints why not.
    if (const auto damaged = c.damagedArgument()) {
        const QString folder = terminalText(QFileInfo(damaged->bundle.path()).fileName());
        // Whatever holds its lock (an older program running it, a copy) still uses its files.
        if (BundleLock::isLocked(damaged->bundle.url))
            return c.fail(QStringLiteral("“%1” is in use by another program.").arg(folder));
        return deleteBundle(c, *damaged, folder);
    }
    const auto listing = c.machineArgument();
    if (!listing || c.refuseUnlessOffered(*listing, VMAction::remove)) return exitFailure;
    return deleteBundle(c, *listing, terminalText(listing->metadata.name));
}

int runResetFirmware(CtlContext& c) {
    const auto listing = c.machineArgument();
    // Resetting is gated as an edit, so a state that doesn't offer editing is refused before the
    // builder is called.
    if (!listing || c.refuseUnlessOffered(*listing, VMAction::edit)) return exitFailure;
    try {
        VMConfigurationBuilder(c.engine).resetFirmwareSettings(*listing);
    } catch (const Error& error) {
        return c.fail(error.localizedDescription());
    }
    c.out << QStringLiteral("The firmware settings of “%1” were reset.").arg(listing->metadata.name)
          << Qt::endl;
    return 0;
}

}  // namespace

const CtlCommand resetFirmwareCommand{
    "reset-firmware", "NAME",
    "Rebuilds the machine's firmware settings (EFI variables) from the firmware's defaults, and "
    "its identifier when that cannot be read.",
    declareMachine, runResetFirmware};
const CtlCommand ejectCommand{"eject", "NAME",
                              "Marks the machine installed: it boots from its disk from now on.",
                              declareMachine, runEject};
const CtlCommand reattachCommand{"reattach", "NAME",
                                 "Attaches the machine's installer again for its next start.",
                                 declareMachine, runReattach};
const CtlCommand deleteCommand{"delete", "NAME [--permanently]",
                               "Moves the machine to the Trash, or deletes it for good.",
                               declareDelete, runDelete};
