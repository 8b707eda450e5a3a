#pragma once

#include "BootLoader.h"
#include "Devices.h"
#include "MacOSInstaller.h"
#include "MacOSRestoreImage.h"
#include "Platform.h"
#include "VirtualMachine.h"
#include "VirtualMachineConfiguration.h"

#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

/// The virtualization engine: what it accepts on this host, and the files and machines it
/// makes. Every operation runs on the main thread; the ones that throw throw Error with a
/// sentence a user understands. Passed by reference to whoever needs it (no global instance),
/// so tests can put a scripted engine in its place.
class Engine {
public:
    virtual ~Engine() = default;

    /// Computed once per engine, in one place.
    virtual ConfigurationLimits limits() const = 0;
    /// Why machines run slower on this host than they could and what the user can do about
    /// it; none when nothing holds them back, as far as is known without running anything.
    /// Computed once per engine.
    virtual std::optional<QString> performanceNotice() const { return std::nullopt; }
    /// Runs what only a trial of the host shows (a second or two, once a boot), so that
    /// performanceNotice() tells it too. For callers that may wait: never a window's thread.
    virtual void checkPerformance() {}
    /// Checks everything the engine would reject at start: throws Error whose description is
    /// the reason.
    virtual void validate(const VirtualMachineConfiguration& configuration) const = 0;
    /// A stopped machine for a validated configuration; never throws (a start reports what
    /// went wrong).
    virtual std::shared_ptr<VirtualMachine> makeVirtualMachine(
        const VirtualMachineConfiguration& configuration) = 0;

    /// Attaches a disk image; throws when the file cannot be opened that way (see
    /// DiskImageAttachment::userMedia).
    virtual DiskImageAttachment attachDiskImage(const QUrl& url, bool readOnly,
                                                bool userMedia = false) const = 0;
    /// Creates a fresh EFI variable store at url; throws on failure.
    virtual EFIVariableStore createEFIVariableStore(const QUrl& url) const = 0;

    virtual bool isSupported(const MacHardwareModel& model) const = 0;
    /// Creates a Mac auxiliary storage file for the model at url; throws on failure.
    virtual MacAuxiliaryStorage createMacAuxiliaryStorage(const QUrl& url,
                                                          const MacHardwareModel& model) const = 0;

    using RestoreImageCompletion =
        std::function<void(std::optional<MacOSRestoreImage> image, std::optional<Error> error)>;
    /// Reads a restore image without blocking; the completion (main thread) gets the image or
    /// an error.
    virtual void loadRestoreImage(const QUrl& url, RestoreImageCompletion completion) = 0;
    /// An installer for machine (made by this engine and not started) and the restore image.
    virtual std::unique_ptr<MacOSInstaller> makeMacOSInstaller(
        std::shared_ptr<VirtualMachine> machine, const QUrl& restoreImageURL) = 0;
};
