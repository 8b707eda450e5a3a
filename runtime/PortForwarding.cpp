/*
 * Changes a machine's port forwards in its settings and, when this process runs it, on the live
 * machine too. change checks the list, finds out who runs the machine, and then reports an error,
 * saves at once for a stopped machine, or changes the live one and saves what took effect.
 * allowListed stores the permission first and then passes the saved list to change, so that a
 * machine running here opens it. Outcomes known at once are still reported through the event loop,
 * after the caller has returned.
 */
#include "PortForwarding.h"

#include "BundleLock.h"
#include "MachineRecords.h"
#include "VMActions.h"
#include "VMRunner.h"
#include "library/LocalChoices.h"
#include "library/VMLibrary.h"
#include "qemu/HostPorts.h"

#include <QPointer>
#include <QTimer>

namespace port_forwarding {

std::optional<Error> checkList(const std::vector<PortForward>& forwards) {
    for (size_t i = 0; i < forwards.size(); ++i) {
        // Each entry is compared with those before it, so a pair is met once. TCP 8080 and UDP
        // 8080 may stand together; two TCP 8080 entries may not, even when they lead to the same
        // guest port.
        for (size_t j = 0; j < i; ++j) {
            if (forwards[i].protocol == forwards[j].protocol &&
                forwards[i].hostPort == forwards[j].hostPort) {
                return Error(
                    QStringLiteral("Halvern.SharingError"), 6,
                    QStringLiteral("Port %1 (%2) on this computer can lead to only one guest port.")
                        .arg(forwards[i].hostPort)
                        .arg(port_forward::protocolName(forwards[i].protocol).toUpper()));
            }
        }
    }
    return std::nullopt;
}

namespace {

std::optional<Error> save(VMLibrary& library, const VMListing& listing,
                          const std::vector<PortForward>& forwards) {
    // The library's copy may be newer than the caller's.
    VMListing current = library.listing(listing.bundle.url).value_or(listing);
    if (current.metadata.portForwards == forwards) return std::nullopt;
    // Only the forwards are replaced in the library's current metadata, so other settings changed
    // in the meantime survive.
    VMMetadata metadata = current.metadata;
    metadata.portForwards = forwards;
    try {
        library.update(current, metadata);
    } catch (const Error& error) {
        return error;
    }
    return std::nullopt;
}

/// What the settings keep after a live change: the wanted forwards that are open now or
/// were to stay closed (not allowed here), and any that failed to close.
std::vector<PortForward> keptAfterLiveChange(const QUrl& bundleURL,
                                             const std::vector<PortForward>& wanted,
                                             const std::vector<PortForward>& open) {
    const auto contains = [](const std::vector<PortForward>& list, const PortForward& forward) {
        return std::find(list.begin(), list.end(), forward) != list.end();
    };
    std::vector<PortForward> kept;
    // Say A, B and C are wanted, A and D are open, and B is not allowed here. A and B are kept, C
    // is dropped because it failed to open, and D is added below because it is still open.
    for (const PortForward& forward : wanted) {
        if (contains(open, forward) || !local_choices::allowsForward(bundleURL, forward))
            kept.push_back(forward);
    }
    for (const PortForward& forward : open) {
        if (!contains(kept, forward)) kept.push_back(forward);
    }
    return kept;
}

}  // namespace

void change(VMLibrary& library, VMRunner& runner, const VMListing& listing,
            std::vector<PortForward> forwards, Completion completion) {
    // The runner is the timer's context: if it is destroyed first, the completion does not run.
    const auto later = [&runner, completion](std::optional<Error> error) {
        QTimer::singleShot(0, &runner, [completion, error] { completion(error); });
    };
    if (auto invalid = checkList(forwards)) return later(invalid);

    const QUrl url = listing.bundle.url;
    // No entry gives a null pointer, which the next line counts as stopped.
    const std::shared_ptr<VMInstance> instance = runner.instances().value(url);
    const VMRunState state = instance ? instance->state() : VMRunState::stopped();
    // Its monitor belongs to the process that runs it: a list saved here would not be the one
    // open there, nor would that process know of a forward opened behind its back.
    QString elsewhere = instance && state.isActive() ? instance->runsElsewhere() : QString();
    // Being inactive here does not prove that the machine is stopped. A record tells which program
    // runs it; a held lock without a record tells only that some program does.
    if (elsewhere.isEmpty() && !state.isActive()) {
        if (const auto record = MachineRecords::find(listing.bundle.path()))
            elsewhere = record->whereItRuns();
        else if (BundleLock::isLocked(url))
            elsewhere = QStringLiteral("another program");
    }
    if (!elsewhere.isEmpty()) {
        return later(Error(QStringLiteral("Halvern.SharingError"), 8,
                           QStringLiteral("“%1” is running in %2. Change its port forwards there, "
                                          "or once it has stopped.")
                               .arg(listing.metadata.name, elsewhere)));
    }
    // Tested after the search for another runner, so that a machine running elsewhere gets the
    // message that says where.
    if (!actionsOffered(state).testFlag(VMAction::changePortForwards)) {
        return later(Error(QStringLiteral("Halvern.SharingError"), 7,
                           QStringLiteral("Port forwards can be changed while the virtual "
                                          "machine is running or stopped, not while it "
                                          "starts or shuts down.")));
    }
    if (!state.isActive()) {
        std::optional<Error> error = save(library, listing, forwards);
        // After a failed save the instance stays, since the settings it was made from have not
        // changed.
        if (!error) runner.removeInstance(url);
        return later(error);
    }
    // The live change finishes later. The library may be gone by then, hence the guard, while the
    // captured shared pointer keeps the instance alive.
    QPointer<VMLibrary> libraryGuard(&library);
    instance->changePortForwards(forwards, [libraryGuard, instance, listing, forwards,
                                            completion](const std::optional<Error>& error) {
        // Whatever did change live is what the next start should open too.
        std::optional<Error> saveError;
        if (libraryGuard)
            saveError =
                save(*libraryGuard, listing,
                     keptAfterLiveChange(listing.bundle.url, forwards, instance->openForwards()));
        // A live error is reported ahead of a save error, as it came first.
        completion(error ? error : saveError);
    });
}

void allowListed(VMLibrary& library, VMRunner& runner, const VMListing& listing,
                 Completion completion) {
    // The permission covers the list as the library has it now, which may be newer than the
    // caller's.
    const VMListing current = library.listing(listing.bundle.url).value_or(listing);
    try {
        local_choices::allowForwards(current.bundle.url, current.metadata.portForwards);
    } catch (const Error& error) {
        QTimer::singleShot(0, &runner, [completion, error] { completion(error); });
        return;
    }
    const std::shared_ptr<VMInstance> instance = runner.instances().value(current.bundle.url);
    // Without this test, change would answer with an error for a machine that runs elsewhere,
    // although the permission is already stored.
    if (instance && instance->state().isActive() && instance->runsElsewhere().isEmpty())
        return change(library, runner, current, current.metadata.portForwards,
                      std::move(completion));
    QTimer::singleShot(0, &runner, [completion] { completion(std::nullopt); });
}

std::optional<uint16_t> freeHostPort(const std::vector<PortForward>& taken, uint16_t guestPort) {
    // Guest port 80 starts the search at 8080 and 3000 at 11000. From 52000 up the start is held
    // at 60000, which leaves room below 65535.
    const uint32_t first = guestPort == 22 ? 2222 : std::min<uint32_t>(8000 + guestPort, 60000);
    // At most 100 ports are tried, 8080 to 8179 for guest port 80.
    for (uint32_t port = first; port < first + 100 && port <= 65535; ++port) {
        const PortForward candidate{PortForward::Protocol::tcp, uint16_t(port), guestPort};
        const bool used = std::any_of(taken.begin(), taken.end(), [&](const PortForward& f) {
            return f.protocol == candidate.protocol && f.hostPort == candidate.hostPort;
        });
        // Both tests are needed: a forward in the list may not be open at the moment, so its port
        // can be free on the computer and still be spoken for.
        if (!used && host_ports::isFree(candidate)) return uint16_t(port);
    }
    return std::nullopt;
}

}  // namespace port_forwarding
