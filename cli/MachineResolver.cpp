/*
 * Turns the text a user typed into one listed machine, or into a sentence explaining why none was
 * chosen. resolve compares exact names first and tries bundle folders when no name matched; a
 * single hit is returned, while several hits or none become a NotFound that lists candidates.
 * resolveDamaged does the folder comparison alone, over bundles whose settings can't be read.
 * Names and paths pass through terminalText before they enter a sentence.
 */
#include "MachineResolver.h"
#include "TerminalText.h"

#include <QDir>
#include <QFileInfo>

namespace machine_resolver {
namespace {

QString candidatesText(const QList<VMListing>& listings) {
    QStringList lines;
    for (const VMListing& listing : listings)
        lines.append(
            QStringLiteral("  %1 (%2)")
                .arg(terminalText(listing.metadata.name), terminalText(listing.bundle.path())));
    return lines.join(QLatin1Char('\n'));
}

QString damagedText(const QList<DamagedBundle>& damaged) {
    QStringList lines;
    for (const DamagedBundle& bundle : damaged)
        lines.append(QStringLiteral("  %1 (damaged: its settings can’t be read)")
                         .arg(terminalText(bundle.bundle.path())));
    return lines.join(QLatin1Char('\n'));
}

// A slash makes the text a path, resolved against the working directory: from /home/u,
// "vms/./a.halvern" means /home/u/vms/a.halvern. Without one, "a" matches a folder called "a" or
// "a.halvern", wherever it lies. The comparison is textual and case-sensitive, and links are not
// followed.
bool namesFolder(const QString& name, const QString& path) {
    if (name.contains(QLatin1Char('/')))
        return QDir::cleanPath(QFileInfo(name).absoluteFilePath()) == QDir::cleanPath(path);
    const QString folder = QFileInfo(path).fileName();
    return folder == name || folder == name + QStringLiteral(".halvern");
}

QList<VMListing> matching(const QList<VMListing>& machines, auto&& predicate) {
    QList<VMListing> found;
    for (const VMListing& listing : machines) {
        if (predicate(listing)) found.append(listing);
    }
    return found;
}

}  // namespace

std::variant<VMListing, NotFound> resolve(const QList<VMListing>& machines, const QString& name,
                                          const QList<DamagedBundle>& damaged) {
    // The name first: a machine may well be called "Debian/ARM".
    QList<VMListing> found =
        matching(machines, [&](const VMListing& l) { return l.metadata.name == name; });
    if (found.isEmpty())
        found = matching(machines,
                         [&](const VMListing& l) { return namesFolder(name, l.bundle.path()); });

    if (found.size() == 1) return found.first();
    // Both passes can end here: two machines may share a name, or two directories may each hold an
    // "a.halvern". The paths listed tell them apart.
    if (found.size() > 1) {
        return NotFound{
            QStringLiteral("More than one machine is named “%1”. Name one by its bundle "
                           "folder:\n%2")
                .arg(terminalText(name), candidatesText(found))};
    }
    if (machines.isEmpty() && damaged.isEmpty()) {
        return NotFound{QStringLiteral("There is no machine “%1”: the library is empty.")
                            .arg(terminalText(name))};
    }
    if (machines.isEmpty()) {
        return NotFound{
            QStringLiteral("There is no machine “%1”. The library holds only bundles whose "
                           "settings can’t be read:\n%2")
                .arg(terminalText(name), damagedText(damaged))};
    }
    QString candidates = candidatesText(machines);
    // At least one readable machine exists by now, so the newline joins two non-empty lists.
    if (!damaged.isEmpty()) candidates += QLatin1Char('\n') + damagedText(damaged);
    return NotFound{QStringLiteral("There is no machine “%1”. The machines are:\n%2")
                        .arg(terminalText(name), candidates)};
}

std::optional<DamagedBundle> resolveDamaged(const QList<DamagedBundle>& damaged,
                                            const QString& name) {
    // The first match wins; unlike resolve, this doesn't report ambiguity.
    for (const DamagedBundle& bundle : damaged) {
        if (namesFolder(name, bundle.bundle.path())) return bundle;
    }
    return std::nullopt;
}

}  // namespace machine_resolver
