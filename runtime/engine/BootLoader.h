#pragma once

#include <QUrl>

/// An EFI variable store file. Opening by URL checks nothing (validation does); creating one
/// is an engine operation (Engine::createEFIVariableStore).
struct EFIVariableStore {
    QUrl url;

    friend bool operator==(const EFIVariableStore&, const EFIVariableStore&) = default;
};

struct EFIBootLoader {
    EFIVariableStore variableStore;

    friend bool operator==(const EFIBootLoader&, const EFIBootLoader&) = default;
};

struct MacOSBootLoader {
    friend bool operator==(const MacOSBootLoader&, const MacOSBootLoader&) = default;
};
