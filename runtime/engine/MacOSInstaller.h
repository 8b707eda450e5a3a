#pragma once

#include "VirtualMachine.h"

#include <QObject>

/// Installs macOS from a restore image into a machine (Engine::makeMacOSInstaller).
class MacOSInstaller : public QObject {
    Q_OBJECT

public:
    ~MacOSInstaller() override;

    /// From 0 to 1; safe to read from any thread.
    virtual double fractionCompleted() const = 0;
    /// Runs the installation; the completion arrives on the main thread. Once per installer.
    virtual void install(Completion completion) = 0;

signals:
    /// May be emitted on any thread, as the installation proceeds: receivers hand the value to
    /// their own thread before they change state.
    void fractionCompletedChanged(double fractionCompleted);

protected:
    explicit MacOSInstaller(QObject* parent = nullptr) : QObject(parent) {}
};
