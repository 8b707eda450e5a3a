#pragma once

#include "Devices.h"
#include "library/Error.h"
#include "library/GuestAccess.h"
#include "library/SafeFile.h"

#include <QObject>
#include <QString>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

class VirtualMachine;

/// What the engine calls back with: no error on success.
using Completion = std::function<void(const std::optional<Error>& error)>;
/// The outcome of a snapshot of a running machine. diskError: nothing changed, the device
/// still writes its old image. Otherwise the device writes the overlay from now on, and
/// stateError says why the state could not be saved, when it was asked for.
using SnapshotCompletion = std::function<void(const std::optional<Error>& diskError,
                                              const std::optional<Error>& stateError)>;
/// Told of a state a save has just finished, open as `fd` under its final name, before the
/// save completes; an error fails the save, and the file goes.
using StateSeal = std::function<std::optional<Error>(int fd)>;

/// Told when a machine ends without being stopped through stop(). Called on the main thread,
/// after the machine's state has already become stopped.
class VirtualMachineDelegate {
public:
    virtual ~VirtualMachineDelegate() = default;
    /// The guest powered the machine off.
    virtual void guestDidStop(VirtualMachine& machine) = 0;
    /// The machine ended for any other reason; the error says what happened.
    virtual void didStopWithError(VirtualMachine& machine, const Error& error) = 0;
};

/// One machine made from a configuration by an engine, bound to the main thread: every
/// completion, delegate call and signal arrives there, from the event loop, never from inside
/// the call that caused it. A machine is started at most once; a new start needs a new machine.
///
/// Owned through std::shared_ptr. A running machine keeps itself alive until it has ended, so
/// dropping the last reference stops nothing.
class VirtualMachine : public QObject {
    Q_OBJECT

public:
    enum class State {
        stopped,   ///< not started yet, or ended
        starting,  ///< start() called, not completed
        running,
        paused,
        stopping,  ///< stop() called, not ended yet
    };
    Q_ENUM(State)

    ~VirtualMachine() override;

    State state() const { return m_state; }

    /// Held weakly: a delegate that is gone is not called.
    void setDelegate(std::weak_ptr<VirtualMachineDelegate> delegate) {
        m_delegate = std::move(delegate);
    }
    std::shared_ptr<VirtualMachineDelegate> delegate() const { return m_delegate.lock(); }

    /// Starts the machine; the completion says whether it runs. Only from stopped, once.
    virtual void start(Completion completion) = 0;
    /// Starts the machine from a state saveState() wrote for the same configuration, instead
    /// of start(): the guest goes on where it was. Only from stopped, once. The engine reads
    /// the state from this very descriptor, which the caller opened and checked, and never
    /// changes or removes the file.
    virtual void restore(FileDescriptor state, Completion completion) = 0;
    /// Pauses the machine and writes its whole state (memory and devices) to stateFilePath.
    /// The file appears only once complete and synced; until then the state goes to a file
    /// beside it named with ".partial" added, removed on failure. On success the machine is
    /// left paused. On failure it is left as it was, or has ended (the delegate says why).
    /// Only while running or paused, one save at a time. `seal` sees the finished file.
    virtual void saveState(const QString& stateFilePath, Completion completion,
                           StateSeal seal = {}) = 0;
    /// Asks the guest to shut down (the ACPI power button). An error when the request cannot
    /// be delivered; otherwise the delegate tells when the guest has stopped, if ever.
    virtual std::optional<Error> requestStop() = 0;
    /// Ends the machine at once; the completion runs when it has ended. The delegate is not
    /// called for an end that stop() caused.
    virtual void stop(Completion completion) = 0;

    /// Detaches the storage device at `index` of the machine's configuration and starts the
    /// guest over from its firmware, so that nothing it did before can still reach the device.
    /// Only while running; the completion says whether it was done.
    virtual void restartWithoutStorageDevice(std::size_t index, Completion completion) = 0;

    /// Takes a snapshot while the machine runs on: the storage device at `index` goes on
    /// writing `overlay` (a new, empty qcow2 image made over the device's current image, of
    /// its size), so the current image keeps what the guest had written until now. With a
    /// stateFilePath, the guest is held while its disk switches and its whole state is written
    /// there as saveState() does, so that state and disk match; then it runs on. Only while
    /// running or paused, one snapshot or save at a time.
    virtual void snapshotStorageDevice(std::size_t index, const DiskImageLayer& overlay,
                                       const std::optional<QString>& stateFilePath,
                                       SnapshotCompletion completion, StateSeal seal = {}) = 0;

    /// The UNIX socket the machine's display is served on while it is starting, running,
    /// paused or stopping; empty otherwise. Connect without a password. What speaks on it is
    /// the backend's business (QEMU's SPICE server), known to the display widget alone.
    virtual QString displaySocketPath() const = 0;
    /// A QMP control socket that other programs of this user may connect to while the machine
    /// runs, to shut it down or stop it; empty when the engine offers none.
    virtual QString monitorSocketPath() const { return {}; }
    /// Whether another viewer already shows the display, where the display takes only one;
    /// done runs from the event loop. Machines of this program's own answer no.
    virtual void askWhetherDisplayIsInUse(std::function<void(bool inUse)> done);

    /// Opens or closes a port forward of the first network device while the machine runs
    /// (started from its configuration's forwards). The completion gets a sentence when the
    /// machine isn't running, the host port is taken, or the forward doesn't exist.
    virtual void addPortForward(const PortForward& forward, Completion completion) = 0;
    virtual void removePortForward(const PortForward& forward, Completion completion) = 0;

signals:
    void stateChanged(VirtualMachine::State state);
    /// The guest was asked to shut down, by this program or another; it may yet refuse.
    void shutDownRequested();
    /// The guest reset itself (it rebooted); the machine runs on through the reset.
    void guestDidReset();

protected:
    explicit VirtualMachine(QObject* parent = nullptr) : QObject(parent) {}
    /// Emits stateChanged when the state differs.
    void setState(State state);

private:
    State m_state = State::stopped;
    std::weak_ptr<VirtualMachineDelegate> m_delegate;
};
