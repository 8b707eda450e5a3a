/*
 * Locates and loads the network module's file through module_loader and remembers the outcome,
 * whether an entry or a translated error sentence.
 */
#include "NetworkModule.h"

#include <QCoreApplication>

namespace network_module {
namespace {

QString tr(const char* text) { return QCoreApplication::translate("NetworkModule", text); }

}  // namespace

LoadResult loadFrom(const QString& path) {
    return module_loader::loadEntry<Entry>(
        path, kEntryPoint, kInterfaceVersion,
        tr("Halvern can't check for updates: its network component could not be loaded (%1). "
           "Reinstalling Halvern may repair it."),
        tr("Halvern can't check for updates: the network component %1 belongs to another "
           "version of Halvern. Reinstalling Halvern may repair it."));
}

QString modulePath() {
    return module_loader::modulePath(QStringLiteral(HALVERN_NETWORK_MODULE_FILE));
}

const LoadResult& load() {
    // A failure is remembered as well: later calls return the same error without touching the file
    // again, and the warning is logged just once per run.
    static const LoadResult loaded = [] {
        LoadResult result = loadFrom(modulePath());
        if (!result.entry) qWarning("%s", qUtf8Printable(result.error));
        return result;
    }();
    return loaded;
}

}  // namespace network_module
