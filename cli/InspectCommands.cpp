/*
 * Shows the library's machines, either all of them in a table or one in a detailed sheet, as text
 * or as JSON. Settings come from a machine's metadata, disk sizes from its bundle, and the run
 * state from the context through runOf. The text sheet also reads the JSON details object for
 * facts the metadata doesn't hold, such as whether the installer file exists. Damaged bundles have
 * no metadata to show, so both commands give them separate output with folder, disk size and
 * reason. Names, paths and reasons pass through terminalText in text output, while the JSON
 * carries them unaltered.
 */
#include "CtlCommand.h"
#include "CtlContext.h"
#include "MachineJson.h"
#include "TerminalText.h"
#include "runtime/engine/Engine.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>

namespace {

void declareJson(QCommandLineParser& parser) {
    parser.addOption({QStringLiteral("json"), QStringLiteral("Print JSON (see README.md).")});
}

// Pairs the state with the place, so that the text and JSON forms of one machine are built from
// the same answer.
machine_json::Run runOf(CtlContext& c, const VMListing& listing) {
    return {c.runState(listing), c.whereItRuns(listing)};
}

/// "running in halvernctl (process 4242)", "suspended", "stopped".
QString stateText(const machine_json::Run& run) {
    // Picked out before the isActive test, so the result doesn't depend on whether a suspended
    // machine counts as active.
    if (run.state.kind() == VMRunState::Kind::suspended) return QStringLiteral("suspended");
    if (!run.state.isActive()) return QStringLiteral("stopped");
    return storedName(run.state.kind()) + QStringLiteral(" in ") + run.where;
}

// Divides as floating point to keep one decimal: 1610612736 bytes give 1.5 GB. The C locale keeps
// the decimal point the same on each computer. An unknown size becomes a dash, which sets it apart
// from 0.0 GB.
QString gigabytes(std::optional<uint64_t> bytes) {
    if (!bytes) return QStringLiteral("—");
    return QStringLiteral("%1 GB").arg(
        QLocale::c().toString(double(*bytes) / double(bytesPerGB), 'f', 1));
}

// Stands in for the machine's name, which can't be read from damaged settings.
QString folderName(const DamagedBundle& bundle) {
    return terminalText(QFileInfo(bundle.bundle.path()).fileName());
}

int runList(CtlContext& c) {
    const QList<VMListing>& machines = c.library().machines();
    const QList<DamagedBundle>& damaged = c.library().damagedBundles();
    if (c.parser.isSet(QStringLiteral("json"))) {
        // Machines and damaged bundles share one array, machines first. A reader tells them apart
        // by the damaged key, which only the latter have.
        QJsonArray array;
        for (const VMListing& listing : machines)
            array.append(machine_json::summary(listing, runOf(c, listing)));
        for (const DamagedBundle& bundle : damaged) array.append(machine_json::damaged(bundle));
        c.out << QJsonDocument(array).toJson(QJsonDocument::Indented);
        return 0;
    }
    const QString row = QStringLiteral("%1  %2  %3  %4  %5  %6  %7");
    // Starts at 4, the length of the NAME heading, so the column fits it even in an empty library.
    // Widths are measured on the terminalText result because that is what gets printed.
    int width = 4;
    for (const VMListing& listing : machines)
        width = std::max(width, int(terminalText(listing.metadata.name).size()));
    for (const DamagedBundle& bundle : damaged)
        width = std::max(width, int(folderName(bundle).size()));
    // A negative width aligns left and a positive one right. The widths appear again in the two
    // loops below and must be changed in all three places to keep the columns in line.
    c.out << row.arg(QStringLiteral("NAME"), -width)
                 .arg(QStringLiteral("GUEST"), -5)
                 .arg(QStringLiteral("CPUS"), 4)
                 .arg(QStringLiteral("MEMORY"), 8)
                 .arg(QStringLiteral("DISK"), 9)
                 .arg(QStringLiteral("INSTALLING"), -10)
                 .arg(QStringLiteral("STATE"))
          << Qt::endl;
    for (const VMListing& listing : machines) {
        const VMMetadata& m = listing.metadata;
        c.out << row.arg(terminalText(m.name), -width)
                     .arg(guest_os::displayName(m.guestOS), -5)
                     .arg(m.cpuCount, 4)
                     .arg(gigabytes(m.memorySizeInBytes), 8)
                     .arg(gigabytes(listing.bundle.diskLogicalSize()), 9)
                     .arg(m.needsInstall ? QStringLiteral("yes") : QStringLiteral("no"), -10)
                     .arg(stateText(runOf(c, listing)))
              << Qt::endl;
    }
    const QString none = QStringLiteral("—");
    for (const DamagedBundle& bundle : damaged) {
        // The disk size can still be shown because it is asked of the bundle and not of the
        // unreadable settings.
        c.out << row.arg(folderName(bundle), -width)
                     .arg(none, -5)
                     .arg(none, 4)
                     .arg(none, 8)
                     .arg(gigabytes(bundle.bundle.diskLogicalSize()), 9)
                     .arg(none, -10)
                     .arg(QStringLiteral("damaged: ") + terminalText(bundle.reason))
              << Qt::endl;
    }
    return 0;
}

// Returns 0 although the bundle is damaged: the question was answered, and the damage is part of
// the answer.
int infoOfDamaged(CtlContext& c, const DamagedBundle& bundle) {
    if (c.parser.isSet(QStringLiteral("json"))) {
        c.out << QJsonDocument(machine_json::damaged(bundle)).toJson(QJsonDocument::Indented);
        return 0;
    }
    c.out << "Bundle:      " << terminalText(bundle.bundle.path()) << Qt::endl
          << "Disk:        " << gigabytes(bundle.bundle.diskLogicalSize()) << " ("
          << gigabytes(bundle.bundle.diskAllocatedSize()) << " allocated)" << Qt::endl
          << "State:       damaged: its settings can’t be read" << Qt::endl
          << "Reason:      " << terminalText(bundle.reason) << Qt::endl;
    return 0;
}

int runInfo(CtlContext& c) {
    // Tried before machineArgument, so that a name matching a damaged bundle is answered with its
    // path, disk size and reason.
    if (const auto damaged = c.damagedArgument()) return infoOfDamaged(c, *damaged);
    const auto listing = c.machineArgument();
    if (!listing) return exitFailure;
    const machine_json::Run run = runOf(c, *listing);
    // Built for text output too, which looks up installerExists, installerChosenHere, sharedFolder
    // and portForwards in it. Those keys must match the ones machine_json::details inserts: a
    // lookup that finds nothing reads as false and would, for instance, print an existing
    // installer as missing.
    QJsonObject details = machine_json::details(*listing, run);
    // Called first so that the notice read on the next line can take this check into account.
    c.engine.checkPerformance();
    const std::optional<QString> notice = c.engine.performanceNotice();
    if (c.parser.isSet(QStringLiteral("json"))) {
        // The key is present even without a notice, with null as its value.
        details.insert(QStringLiteral("performanceNotice"),
                       notice ? QJsonValue(*notice) : QJsonValue());
        c.out << QJsonDocument(details).toJson(QJsonDocument::Indented);
        return 0;
    }
    const VMMetadata& m = listing->metadata;
    const auto path = m.installerMediaPath;
    // The remarks on the installer are independent of each other, so a path can be both missing
    // and not chosen on this computer. Both need a path and stay away after none.
    c.out << "Name:        " << terminalText(m.name) << Qt::endl
          << "Bundle:      " << terminalText(listing->bundle.path()) << Qt::endl
          << "Guest:       " << guest_os::displayName(m.guestOS) << Qt::endl
          << "CPUs:        " << m.cpuCount << Qt::endl
          << "Memory:      " << gigabytes(m.memorySizeInBytes) << " (" << m.memorySizeInBytes
          << " bytes)" << Qt::endl
          << "Display:     " << m.displayWidthInPixels << " × " << m.displayHeightInPixels << " at "
          << m.pixelsPerInch << " ppi" << (m.dynamicResolution ? ", follows the window" : "")
          << Qt::endl
          << "Disk:        " << gigabytes(listing->bundle.diskLogicalSize()) << " ("
          << gigabytes(listing->bundle.diskAllocatedSize()) << " allocated)" << Qt::endl
          << "Installer:   " << (path ? terminalText(*path) : QStringLiteral("none"))
          << (path && !details.value("installerExists").toBool() ? " (missing)" : "")
          << (path && !details.value("installerChosenHere").toBool()
                  ? " (not chosen on this computer)"
                  : "")
          << (m.needsInstall ? ", attached at the next start" : "") << Qt::endl
          << "Shared:      "
          << (m.sharedFolder ? terminalText(m.sharedFolder->path) +
                                   (m.sharedFolder->readOnly ? " (read-only)" : "") +
                                   (details.value("sharedFolder")["chosenHere"].toBool()
                                        ? ""
                                        : " (not shared until chosen on this computer)")
                             : QStringLiteral("none"))
          << Qt::endl;
    QStringList forwards;
    // Holds one element for each forward in the order of m.portForwards, as details builds it in a
    // loop over that vector. The index i below depends on this.
    const QJsonArray allowed = details.value("portForwards").toArray();
    for (size_t i = 0; i < m.portForwards.size(); ++i) {
        forwards << port_forward::description(m.portForwards[i]) +
                        (allowed[qsizetype(i)]["allowed"].toBool()
                             ? QString()
                             : QStringLiteral(" (not opened until allowed)"));
    }
    c.out << "Forwards:    " << (forwards.isEmpty() ? QStringLiteral("none") : forwards.join(", "))
          << Qt::endl
          << "State:       " << stateText(run) << Qt::endl;
    if (notice) c.out << Qt::endl << *notice << Qt::endl;
    return 0;
}

void declareInfo(QCommandLineParser& parser) {
    declareJson(parser);
    parser.addPositionalArgument(QStringLiteral("NAME"), QStringLiteral("The machine."));
}

}  // namespace

const CtlCommand listCommand{
    "list", "[--json]",
    "Lists the machines of the library folder and whether each runs or is suspended, and bundles "
    "whose settings can’t be read.",
    declareJson, runList};
const CtlCommand infoCommand{"info", "NAME [--json]", "Shows one machine's settings and files.",
                             declareInfo, runInfo};
