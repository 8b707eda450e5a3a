#pragma once

#include <QString>

/// Halvern's run-time modules are libraries of its own that the program loads with dlopen
/// when it first needs them (the display's, the update check's network), so the libraries
/// they bring are not loaded at start-up. A module is looked for only beside the program,
/// and its one exported function returns a struct whose first member is the interface
/// version it was built with: a module built from other sources is refused, not called.
namespace module_loader {

enum class Failure {
    none,
    /// The file could not be loaded or has no entry point; the reason says why.
    notLoaded,
    /// Built from other sources than the program.
    wrongVersion,
};

struct Outcome {
    /// What the entry point returned; null on failure.
    const void* entry = nullptr;
    Failure failure = Failure::none;
    /// For notLoaded, the dynamic loader's own words.
    QString reason;
};

/// Loads the module file at path and calls its entry point (an `extern "C" const Entry* ()`,
/// whose Entry starts with `int interfaceVersion`). A loaded module is never unloaded: the
/// libraries it brings may register types for the process's life.
Outcome load(const QString& path, const char* entryPoint, int interfaceVersion);
/// The path as the user's system writes it.
QString nativePath(const QString& path);

/// Where this program looks for the module file named fileName: the build tree's module
/// folder for the build's own programs (the application, tests, benchmarks), else the
/// installed module folder relative to the program. Neither comes from the environment, the
/// working folder or a machine's bundle.
QString modulePath(const QString& fileName);

/// A module's entry, or the sentence for the user saying why there is none.
template <typename Entry>
struct Loaded {
    const Entry* entry = nullptr;
    QString error;
};

/// load() for a module whose entry point returns an Entry, each failure told in the module's
/// own sentence: couldNotLoad with %1 the loader's words, wrongVersion with %1 the file.
template <typename Entry>
Loaded<Entry> loadEntry(const QString& path, const char* entryPoint, int interfaceVersion,
                        const QString& couldNotLoad, const QString& wrongVersion) {
    const Outcome outcome = load(path, entryPoint, interfaceVersion);
    switch (outcome.failure) {
        case Failure::none:
            break;
        case Failure::notLoaded:
            return {nullptr, couldNotLoad.arg(outcome.reason)};
        case Failure::wrongVersion:
            return {nullptr, wrongVersion.arg(nativePath(path))};
    }
    return {static_cast<const Entry*>(outcome.entry), {}};
}

}  // namespace module_loader
