#include "DisplayModule.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <dlfcn.h>

namespace display_module {
namespace {

QString tr(const char* text) { return QCoreApplication::translate("DisplayModule", text); }

QString lastLoaderError() {
    const char* error = dlerror();
    return error ? QString::fromLocal8Bit(error) : tr("unknown error");
}

struct Loaded {
    bool tried = false;
    LoadResult result;
};

Loaded& loaded() {
    static Loaded state;
    return state;
}

}  // namespace

LoadResult loadFrom(const QString& path) {
    const QString couldNotLoad =
        tr("The machine’s display cannot be shown: Halvern’s display component could not be "
           "loaded (%1). Reinstalling Halvern may repair it.");
    // Never unloaded: the libraries it brings register types with GLib for the process's life.
    void* handle =
        dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle) return {nullptr, couldNotLoad.arg(lastLoaderError())};
    using EntryPoint = const Entry* (*)();
    auto entryPoint = reinterpret_cast<EntryPoint>(dlsym(handle, kEntryPoint));
    if (!entryPoint) {
        const QString error = couldNotLoad.arg(lastLoaderError());
        dlclose(handle);
        return {nullptr, error};
    }
    const Entry* entry = entryPoint();
    if (!entry || entry->interfaceVersion != kInterfaceVersion) {
        dlclose(handle);
        return {nullptr, tr("The machine’s display cannot be shown: the display component %1 "
                            "belongs to another version of Halvern. Reinstalling Halvern may "
                            "repair it.")
                             .arg(QDir::toNativeSeparators(path))};
    }
    return {entry, {}};
}

QString modulePath() {
    const QString program = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    // The build's own programs (the application, tests, benchmarks) use the module built with
    // them; any other copy of the program only the one installed beside it. Neither place
    // comes from the environment, the working folder or a machine's bundle.
    const QString buildTree = QStringLiteral(HALVERN_BUILD_TREE);
    if (program.startsWith(buildTree + u'/'))
        return QStringLiteral(HALVERN_DISPLAY_MODULE_IN_BUILD_TREE);
    return QDir::cleanPath(
        QFileInfo(program).dir().filePath(QStringLiteral(HALVERN_DISPLAY_MODULE_FROM_PROGRAM)));
}

const Entry* entry() {
    Loaded& state = loaded();
    if (!state.tried) {
        state.tried = true;
        state.result = loadFrom(modulePath());
        if (!state.result.entry) qWarning("%s", qUtf8Printable(state.result.error));
    }
    return state.result.entry;
}

QString unavailableReason() { return loaded().result.error; }

}  // namespace display_module
