/*
 * Changes the settings of one existing machine from the command line. The listed metadata is
 * copied, each given option overwrites its part of the copy, and the first value that can't be
 * accepted ends the command, so a refused command saves nothing. Once the options have passed, the
 * folder and installer named by the user are recorded as chosen on this computer, and only then
 * does the library get the original listing together with the edited copy. The listing itself
 * stays as it was loaded, because limits, messages and the final comparison are taken from it.
 */
#include "CtlCommand.h"
#include "CtlContext.h"
#include "OptionValues.h"
#include "TerminalText.h"
#include "library/LocalChoices.h"
#include "library/VMError.h"
#include "runtime/MachineFormRules.h"
#include "runtime/engine/Engine.h"

#include <QDir>
#include <QFileInfo>

namespace {

void declareEdit(QCommandLineParser& parser) {
    parser.addPositionalArgument(QStringLiteral("NAME"), QStringLiteral("The machine."));
    // An entry with a third string takes a value; no-share has none and is a plain switch. The
    // names must match the literals that runEdit passes to isSet and value, since the compiler
    // can't check them.
    parser.addOptions({
        {QStringLiteral("name"), QStringLiteral("New name (at most 40 characters)."),
         QStringLiteral("NEW")},
        {QStringLiteral("cpus"), QStringLiteral("Number of virtual CPUs."), QStringLiteral("N")},
        {QStringLiteral("memory"), QStringLiteral("Memory in GB (of 2^30 bytes)."),
         QStringLiteral("GB")},
        {QStringLiteral("resolution"), QStringLiteral("Display size, for example 1920x1080."),
         QStringLiteral("WxH")},
        {QStringLiteral("dynamic-resolution"),
         QStringLiteral("Match the resolution to the window: on or off."),
         QStringLiteral("on|off")},
        {QStringLiteral("share"),
         QStringLiteral(
             "Share this host folder with the guest (writable unless --share-read-only on; "
             "PATH:ro also makes it read-only when PATH:ro itself is no folder)."),
         QStringLiteral("PATH")},
        {QStringLiteral("share-read-only"),
         QStringLiteral("Whether the guest may only read the shared folder."),
         QStringLiteral("on|off")},
        {QStringLiteral("no-share"), QStringLiteral("Stop sharing a folder with the guest.")},
        {QStringLiteral("iso"),
         QStringLiteral("The installer ISO a Linux machine starts from while it still needs "
                        "installing."),
         QStringLiteral("PATH")},
    });
}

int runEdit(CtlContext& c) {
    const auto listing = c.machineArgument();
    // The empty listing has to be tested first, because refuseUnlessOffered is handed the
    // dereferenced one.
    if (!listing || c.refuseUnlessOffered(*listing, VMAction::edit)) return exitFailure;
    const QCommandLineParser& p = c.parser;
    VMMetadata edited = listing->metadata;

    if (p.isSet(QStringLiteral("name"))) {
        // As in the edit sheet: capped, trimmed, and a blank name keeps the old one.
        edited.name = machine_form::effectiveName(
            machine_form::cappedName(p.value(QStringLiteral("name"))), listing->metadata.name);
    }
    // As in the edit sheet: what the host allows, or what the machine has now.
    const machine_form::HostChoices host = machine_form::hostChoices(c.engine.limits());
    // Taken from the listing and not from the edited copy, so messages call the machine by its
    // present name even when --name is given too.
    const QString name = terminalText(listing->metadata.name);
    if (p.isSet(QStringLiteral("cpus"))) {
        const auto cpus = option_values::positiveCount(p.value(QStringLiteral("cpus")));
        const int64_t current = listing->metadata.cpuCount;
        if (!cpus || !machine_form::allowsCPUCount(host, *cpus, current))
            return c.fail(option_values::cpuCountRefusal(host, {{current, name}}));
        edited.cpuCount = *cpus;
    }
    if (p.isSet(QStringLiteral("memory"))) {
        const auto gb = option_values::positiveCount(p.value(QStringLiteral("memory")));
        // Converted to GB so that it is compared in the unit the option is typed in.
        const int64_t current = machine_form::memoryGB(listing->metadata.memorySizeInBytes);
        if (!gb || !machine_form::allowsMemoryGB(host, *gb, current))
            return c.fail(option_values::memoryGBRefusal(host, {{current, name}}));
        // Widened to 64 bits before multiplying: 8 GB becomes 8 × 2^30 = 8589934592 bytes, which
        // 32 bits can't hold.
        edited.memorySizeInBytes = uint64_t(*gb) * bytesPerGB;
    }
    if (p.isSet(QStringLiteral("resolution"))) {
        // The machine's present pixel density goes in and the density of the result is stored with
        // the size, so the three display fields change together.
        const auto r =
            option_values::resolution(p.value(QStringLiteral("resolution")), edited.pixelsPerInch);
        if (!r) return c.fail(QStringLiteral("--resolution takes a size such as 1920x1080."));
        edited.displayWidthInPixels = r->widthInPixels;
        edited.displayHeightInPixels = r->heightInPixels;
        edited.pixelsPerInch = r->pixelsPerInch;
    }
    if (p.isSet(QStringLiteral("dynamic-resolution"))) {
        const auto on = option_values::onOff(p.value(QStringLiteral("dynamic-resolution")));
        // The optional is tested here, not the switch: off arrives as a set optional holding
        // false, and only unreadable text leaves it empty.
        if (!on) return c.fail(QStringLiteral("--dynamic-resolution takes on or off."));
        edited.dynamicResolution = *on;
    }

    // Without this check the reset for --no-share would empty the folder that --share had just
    // set, and chooseSharedFolder further down would dereference nothing.
    if (p.isSet(QStringLiteral("share")) && p.isSet(QStringLiteral("no-share")))
        return c.fail(QStringLiteral("--share and --no-share can't be used together."));
    if (p.isSet(QStringLiteral("share"))) {
        QString path = p.value(QStringLiteral("share"));
        bool readOnly = false;
        // A folder whose name really ends in ":ro" is shared as it is.
        if (!QFileInfo(path).isDir() && path.endsWith(QLatin1String(":ro")) &&
            QFileInfo(path.chopped(3)).isDir()) {
            // With /srv/data:ro, where only /srv/data is a folder, the path becomes /srv/data and
            // read-only. When neither is a folder the suffix stays, so the refusal shows the path
            // as it was typed.
            path.chop(3);
            readOnly = true;
        }
        const QFileInfo folder(path);
        if (path.isEmpty() || !folder.isDir())
            return c.fail(QStringLiteral("The folder “%1” doesn't exist.").arg(terminalText(path)));
        // Stored as an absolute path, since a relative one would depend on the directory this
        // command ran in: ../data typed in /home/u becomes /home/data. The whole value is
        // replaced, so the read-only setting of an earlier folder isn't carried over.
        edited.sharedFolder = SharedFolder{QDir::cleanPath(folder.absoluteFilePath()), readOnly};
    }
    if (p.isSet(QStringLiteral("no-share"))) edited.sharedFolder.reset();
    // Comes after --share and --no-share so that it acts on the folder they leave. It overrides
    // the suffix: --share /srv/data:ro --share-read-only off ends up writable when the suffix was
    // taken off. After --no-share there is no folder left and the option is refused.
    if (p.isSet(QStringLiteral("share-read-only"))) {
        const auto on = option_values::onOff(p.value(QStringLiteral("share-read-only")));
        if (!on) return c.fail(QStringLiteral("--share-read-only takes on or off."));
        if (!edited.sharedFolder)
            return c.fail(
                QStringLiteral("“%1” shares no folder. Choose one with --share PATH.").arg(name));
        edited.sharedFolder->readOnly = *on;
    }
    // Kept apart from edited.installerMediaPath, which may hold a path from before; this one is
    // set only when --iso was given.
    std::optional<QString> iso;
    if (p.isSet(QStringLiteral("iso"))) {
        if (listing->metadata.guestOS != GuestOS::linux)
            return c.fail(
                QStringLiteral("“%1” is a macOS machine: it has no installer ISO.").arg(name));
        iso = QDir::cleanPath(QFileInfo(p.value(QStringLiteral("iso"))).absoluteFilePath());
        // A folder is refused as well as a missing path.
        if (!QFileInfo(*iso).isFile())
            return c.fail(VMError::installerMediaMissing(*iso).localizedDescription());
        edited.installerMediaPath = iso;
    }

    // Named here by the user: allowed even when the bundle already carried them. Only what
    // the command names: --share-read-only alone allows nothing.
    try {
        // The folder is set here, because --share filled it and --no-share can't accompany it, and
        // its read-only flag is already final. This runs before the comparison below, so naming
        // the folder the machine already has still records the choice, and an error here returns
        // before any settings are saved.
        if (p.isSet(QStringLiteral("share")))
            local_choices::chooseSharedFolder(listing->bundle.url, *edited.sharedFolder);
        if (iso) local_choices::chooseInstaller(listing->bundle.url, *iso);
    } catch (const Error& error) {
        return c.fail(error.localizedDescription());
    }

    // Reached with equal values when no option was given, or when they repeat what is there, such
    // as --cpus 4 on a machine with 4. Nothing is saved then, but choices recorded just above are
    // still reported.
    if (edited == listing->metadata) {
        const bool share = p.isSet(QStringLiteral("share"));
        if (share || iso)
            c.out << QStringLiteral("“%1” is unchanged, and %2 now chosen for it on this computer.")
                         .arg(name, share && iso
                                        ? QStringLiteral("its shared folder and installer are")
                                    : share ? QStringLiteral("its shared folder is")
                                            : QStringLiteral("its installer is"))
                  << Qt::endl;
        else
            c.out << QStringLiteral("“%1” is unchanged.").arg(name) << Qt::endl;
        return 0;
    }
    try {
        // The message uses the returned listing because a new name also renames the bundle folder,
        // which makes the old path out of date.
        const VMListing saved = c.library().update(*listing, edited);
        c.out << QStringLiteral("Saved “%1” (%2).")
                     .arg(terminalText(saved.metadata.name), terminalText(saved.bundle.path()))
              << Qt::endl;
    } catch (const Error& error) {
        return c.fail(error.localizedDescription());
    }
    return 0;
}

}  // namespace

const CtlCommand editCommand{
    "edit",
    "NAME [--name NEW] [--cpus N] [--memory GB] [--resolution WxH] [--dynamic-resolution on|off] "
    "[--share PATH [--share-read-only on|off] | --no-share] [--iso PATH]",
    "Changes a stopped machine's settings; a new name renames its bundle folder.", declareEdit,
    runEdit};
