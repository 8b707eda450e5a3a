#include "ModuleLoader.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <dlfcn.h>

namespace module_loader {
namespace {

QString lastLoaderError() {
    const char* error = dlerror();
    return error ? QString::fromLocal8Bit(error)
                 : QCoreApplication::translate("ModuleLoader", "unknown error");
}

}  // namespace

Outcome load(const QString& path, const char* entryPoint, int interfaceVersion) {
    void* handle =
        dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle) return {nullptr, Failure::notLoaded, lastLoaderError()};
    using EntryPoint = const void* (*)();
    auto function = reinterpret_cast<EntryPoint>(dlsym(handle, entryPoint));
    if (!function) {
        Outcome outcome{nullptr, Failure::notLoaded, lastLoaderError()};
        dlclose(handle);
        return outcome;
    }
    const void* entry = function();
    // Every entry struct starts with its interface version; nothing else is read before it
    // matches.
    if (!entry || *static_cast<const int*>(entry) != interfaceVersion) {
        dlclose(handle);
        return {nullptr, Failure::wrongVersion, {}};
    }
    return {entry, Failure::none, {}};
}

QString nativePath(const QString& path) { return QDir::toNativeSeparators(path); }

QString modulePath(const QString& fileName) {
    const QString program = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    const QString buildTree = QStringLiteral(HALVERN_BUILD_TREE);
    if (program.startsWith(buildTree + u'/'))
        return QStringLiteral(HALVERN_MODULE_DIR_IN_BUILD_TREE) + u'/' + fileName;
    return QDir::cleanPath(QFileInfo(program).dir().filePath(
        QStringLiteral(HALVERN_MODULE_DIR_FROM_PROGRAM) + u'/' + fileName));
}

}  // namespace module_loader
