/*
 * Opens a module with dlopen, handing back either an address or the loader's words, and derives a
 * module's path from where the running executable lies, as /proc/self/exe tells it.
 */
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

EntryPoint openEntryPoint(const QString& path, const char* entryPoint) {
    // RTLD_NOW resolves the module's function references here, so a missing one fails the open
    // instead of a later call.
    void* handle =
        dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle) return {nullptr, lastLoaderError()};
    void* address = dlsym(handle, entryPoint);
    if (!address) {
        // The words are fetched before dlclose(), which may replace them.
        EntryPoint missing{nullptr, lastLoaderError()};
        dlclose(handle);
        return missing;
    }
    return {address, {}};
}

QString nativePath(const QString& path) { return QDir::toNativeSeparators(path); }

QString modulePath(const QString& fileName) {
    const QString program = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    const QString buildTree = QStringLiteral(HALVERN_BUILD_TREE);
    // The added slash keeps a program in /src/build2 from matching /src/build.
    if (program.startsWith(buildTree + u'/'))
        return QStringLiteral(HALVERN_MODULE_DIR_IN_BUILD_TREE) + u'/' + fileName;
    return QDir::cleanPath(QFileInfo(program).dir().filePath(
        QStringLiteral(HALVERN_MODULE_DIR_FROM_PROGRAM) + u'/' + fileName));
}

}  // namespace module_loader
