#include "VMRunner.h"

#include "library/VMLibrary.h"
#include "qemu/RemoteVirtualMachine.h"

#include <QCoreApplication>
#include <QSet>

VMRunner::VMRunner(Engine& engine, VMLibrary* library, QObject* parent)
    : QObject(parent),
      m_engine(engine),
      m_library(library),
      m_programName(QCoreApplication::applicationName()) {
    if (m_library) {
        connect(m_library, &VMLibrary::machinesChanged, this, &VMRunner::dropInstancesOutOfDate);
    }
}

VMRunner::~VMRunner() = default;

std::shared_ptr<VMInstance> VMRunner::instance(const VMListing& listing) {
    const QUrl& url = listing.bundle.url;
    if (const auto found = m_instances.constFind(url); found != m_instances.constEnd()) {
        return found.value();
    }
    // Deleted from the event loop: the last holder may let go from inside one of the
    // instance's own signals, and every other receiver of that signal must still get it.
    std::shared_ptr<VMInstance> made(new VMInstance(listing, m_engine),
                                     [](VMInstance* instance) { instance->deleteLater(); });
    // Connected first, so the end's rules are applied before any view hears of the change.
    connect(made.get(), &VMInstance::stateChanged, this,
            [this, url] { instanceStateChanged(url); });
    connect(made.get(), &VMInstance::virtualMachineChanged, this,
            [this, instance = made.get()] { publish(*instance); });
    m_instances.insert(url, made);
    emit instancesChanged();
    return made;
}

bool VMRunner::isRunning(const QUrl& bundleURL) const {
    const auto found = m_instances.constFind(bundleURL);
    return found != m_instances.constEnd() && found.value()->state().isActive();
}

void VMRunner::removeInstance(const QUrl& bundleURL) {
    const std::shared_ptr<VMInstance> removed = m_instances.take(bundleURL);
    if (!removed) return;
    emit instancesChanged();
}

void VMRunner::instanceStateChanged(const QUrl& bundleURL) {
    const std::shared_ptr<VMInstance> instance = m_instances.value(bundleURL);
    if (!instance) return;
    publish(*instance);
    // The program that runs a machine applies the rules of its end.
    if (!m_library || instance->state() != VMRunState::stopped() ||
        !instance->runsElsewhere().isEmpty()) {
        return;
    }
    // The library's copy: the bundle may have changed since the instance was made.
    const VMListing current = m_library->listing(bundleURL).value_or(instance->listing());
    // A forced stop may have cut an installation short: its disk is no sign of a finished one.
    if (!instance->wasForceStopped()) m_library->ejectInstallerIfInstalled(current);
    dropInstancesOutOfDate();
}

void VMRunner::dropInstancesOutOfDate() {
    QList<QUrl> outOfDate;
    for (auto it = m_instances.cbegin(); it != m_instances.cend(); ++it) {
        if (it.value()->state().isActive()) continue;
        const std::optional<VMListing> current = m_library->listing(it.key());
        if (!current || *current != it.value()->listing()) outOfDate << it.key();
    }
    for (const QUrl& url : outOfDate) removeInstance(url);
}

void VMRunner::publish(const VMInstance& instance) {
    if (!instance.runsElsewhere().isEmpty()) return;
    const QString path = instance.listing().bundle.url.toLocalFile();
    const auto& machine = instance.virtualMachine();
    // Only a run that got its machine holds the bundle: a start refused because another
    // process runs it must not touch that process's record.
    if (!instance.state().isActive() || !machine) {
        MachineRecords::withdraw(path);
        return;
    }
    if (machine->state() == VirtualMachine::State::stopped &&
        instance.state() != VMRunState::starting()) {
        return;
    }
    MachineRecords::publish(MachineRecord{
        path, instance.listing().metadata.name, m_programName, ProcessIdentity::current(),
        instance.state(), machine->monitorSocketPath(), machine->displaySocketPath()});
}

void VMRunner::followOtherProcesses() {
    if (m_records) return;
    m_records = new MachineRecords(this);
    connect(m_records, &MachineRecords::changed, this, &VMRunner::attachToOtherProcesses);
    m_records->follow();
    attachToOtherProcesses();
}

QUrl VMRunner::urlOf(const MachineRecord& record) const {
    const QUrl url = QUrl::fromLocalFile(record.bundlePath);
    if (!m_library || m_library->listing(url)) return url;
    // Another spelling of the same folder (a symbolic link on the way): the library's wins.
    for (const VMListing& listing : m_library->machines()) {
        if (record.samePath(listing.bundle.path())) return listing.bundle.url;
    }
    return url;
}

void VMRunner::attachToOtherProcesses() {
    const ProcessIdentity self = ProcessIdentity::current();
    QSet<QUrl> seen;
    for (const MachineRecord& record : m_records->records()) {
        if (record.owner == self) continue;
        const QUrl url = urlOf(record);
        seen.insert(url);
        const std::shared_ptr<VMInstance> existing = m_instances.value(url);
        if (existing && !existing->runsElsewhere().isEmpty()) {
            auto* remote = qobject_cast<RemoteVirtualMachine*>(existing->virtualMachine().get());
            if (remote && remote->record().owner == record.owner &&
                remote->state() != VirtualMachine::State::stopped) {
                remote->update(record);
                continue;
            }
        }
        if (existing && existing->state().isActive()) continue;  // ours: cannot be, the bundle lock
        std::optional<VMListing> listing = m_library ? m_library->listing(url) : std::nullopt;
        if (!listing) {
            listing = VMListing{VMBundle{url}, VMMetadata{}};
            listing->metadata.name = record.name;
        }
        const std::shared_ptr<VMInstance> instance = existing ? existing : this->instance(*listing);
        instance->attach(std::make_shared<RemoteVirtualMachine>(record), record.whereItRuns());
    }
    // Runs that ended elsewhere.
    for (auto it = m_instances.cbegin(); it != m_instances.cend(); ++it) {
        if (seen.contains(it.key()) || it.value()->runsElsewhere().isEmpty()) continue;
        if (auto* remote =
                qobject_cast<RemoteVirtualMachine*>(it.value()->virtualMachine().get())) {
            // May change the instances through the state change: finish the walk first.
            QMetaObject::invokeMethod(remote, &RemoteVirtualMachine::ended, Qt::QueuedConnection);
        }
    }
}
