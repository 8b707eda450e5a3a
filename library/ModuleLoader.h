#pragma once

#include <QString>

/// Halvern's run-time modules are libraries of its own that the program loads with dlopen
/// when it first needs them (the display's, the update check's network), so the libraries
/// they bring are not loaded at start-up. A module is looked for only beside the program,
/// and its one exported function returns its Entry, a struct whose `interfaceVersion` says
/// which sources it was built from: a module built from other sources is refused, not called.
namespace module_loader {

/// A module file opened and its entry point found: the function's address, or the dynamic
/// loader's words for why not.
struct EntryPoint {
    void* address = nullptr;
    QString reason;
};

/// Opens the module file at path and looks up entryPoint. A module opened is never unloaded:
/// the libraries it brings may register types for the process's life.
EntryPoint openEntryPoint(const QString& path, const char* entryPoint);

/// Where this program looks for the module file named fileName: the build tree's module
/// folder for the build's own programs (the application, tests, benchmarks), else the
/// installed module folder relative to the program. Neither comes from the environment, the
/// working folder or a machine's bundle.
QString modulePath(const QString& fileName);

/// The path as the user's system writes it.
QString nativePath(const QString& path);

/// A module's entry, or the sentence for the user saying why there is none.
template <typename Entry>
struct Loaded {
    const Entry* entry = nullptr;
    QString error;
};

/// Loads the module at path and calls its entry point, an `extern "C" const Entry* ()`. Each
/// failure is told in the module's own sentence: couldNotLoad with %1 the loader's words,
/// wrongVersion with %1 the file.
template <typename Entry>
Loaded<Entry> loadEntry(const QString& path, const char* entryPoint, int interfaceVersion,
                        const QString& couldNotLoad, const QString& wrongVersion) {
    const EntryPoint found = openEntryPoint(path, entryPoint);
    if (!found.address) return {nullptr, couldNotLoad.arg(found.reason)};
    const Entry* entry = reinterpret_cast<const Entry* (*)()>(found.address)();
    if (!entry || entry->interfaceVersion != interfaceVersion)
        return {nullptr, wrongVersion.arg(nativePath(path))};
    return {entry, {}};
}

}  // namespace module_loader
