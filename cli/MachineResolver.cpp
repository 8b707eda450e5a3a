/*
 * Turns the NAME a user typed into one machine, or into a sentence saying why it can't. resolve
 * tries the exact machine name first; only if none matches does it try a bundle path, when the
 * text has a slash, or a folder name, when it has none. A single match is returned, while several
 * give a message listing them instead of a guess.
 */
#include "MachineResolver.h"
#include "TerminalText.h"

#include <QDir>
#include <QFileInfo>

namespace machine_resolver {
namespace {

QString folderName(const VMListing& listing) { return QFileInfo(listing.bundle.path()).fileName(); }

QString candidatesText(const QList<VMListing>& listings) {
    QStringList lines;
    for (const VMListing& listing : listings)
        lines.append(
            QStringLiteral("  %1 (%2)")
                .arg(terminalText(listing.metadata.name), terminalText(listing.bundle.path())));
    return lines.join(QLatin1Char('\n'));
}

QList<VMListing> matching(const QList<VMListing>& machines, auto&& predicate) {
    QList<VMListing> found;
    for (const VMListing& listing : machines) {
        if (predicate(listing)) found.append(listing);
    }
    return found;
}

}  // namespace

std::variant<VMListing, NotFound> resolve(const QList<VMListing>& machines, const QString& name) {
    // The name first: a machine may well be called "Debian/ARM".
    QList<VMListing> found =
        matching(machines, [&](const VMListing& l) { return l.metadata.name == name; });
    if (found.isEmpty() && name.contains(QLatin1Char('/'))) {
        // A relative path is taken from the current directory and tidied before comparing: in
        // /vms, ./a/../b.halvern/ becomes /vms/b.halvern. The comparison is of text, so symbolic
        // links aren't followed.
        const QString wanted = QDir::cleanPath(QFileInfo(name).absoluteFilePath());
        found = matching(machines, [&](const VMListing& l) {
            return QDir::cleanPath(l.bundle.path()) == wanted;
        });
    } else if (found.isEmpty()) {
        found = matching(machines, [&](const VMListing& l) {
            const QString folder = folderName(l);
            // The suffix may be left out: work finds the folder work.halvern. If a folder called
            // work is listed too, both match and the name is ambiguous.
            return folder == name || folder == name + QStringLiteral(".halvern");
        });
    }

    if (found.size() == 1) return found.first();
    if (found.size() > 1) {
        return NotFound{
            QStringLiteral("More than one machine is named “%1”. Name one by its bundle "
                           "folder:\n%2")
                .arg(terminalText(name), candidatesText(found))};
    }
    if (machines.isEmpty()) {
        return NotFound{QStringLiteral("There is no machine “%1”: the library is empty.")
                            .arg(terminalText(name))};
    }
    return NotFound{QStringLiteral("There is no machine “%1”. The machines are:\n%2")
                        .arg(terminalText(name), candidatesText(machines))};
}

}  // namespace machine_resolver
