#include "CtlContext.h"

#include "BundleLock.h"
#include "MachineResolver.h"
#include "TerminalText.h"

#include <QFileInfo>

#include <cstdio>

CtlContext::CtlContext(QCommandLineParser& parser, Engine& engine)
    : parser(parser), engine(engine), out(stdout), err(stderr) {}

VMLibrary& CtlContext::library() {
    if (!m_library) {
        const QString folder = parser.value(QStringLiteral("library"));
        m_library = std::make_unique<VMLibrary>(
            folder.isEmpty() ? std::nullopt : std::optional<QUrl>(QUrl::fromLocalFile(QFileInfo(folder).absoluteFilePath())));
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
    auto result = machine_resolver::resolve(library().machines(), positional.first());
    if (auto* notFound = std::get_if<machine_resolver::NotFound>(&result)) {
        fail(notFound->sentence);
        return std::nullopt;
    }
    return std::get<VMListing>(result);
}

bool CtlContext::refuseWhileSuspended(const VMListing& listing, const QString& sentence) {
    if (!listing.bundle.hasSavedState()) return false;
    fail(sentence);
    return true;
}

bool CtlContext::refuseWhileRunning(const VMListing& listing) {
    if (!BundleLock::isLocked(listing.bundle.url)) return false;
    fail(QStringLiteral("“%1” is running. Shut it down first.").arg(terminalText(listing.metadata.name)));
    return true;
}
