#pragma once

#include "MachineRecords.h"
#include "VMInstance.h"
#include "library/VMListing.h"

#include <QHash>
#include <QObject>
#include <QUrl>

#include <memory>

class VMLibrary;

/// The registry of instances: at most one per bundle URL, so every view of a machine sees the
/// same run state. Main thread only. Instances are shared: a view may keep one it was given
/// after the runner dropped it.
///
/// With a library, the runner also keeps the rules of a machine's end, whoever started it and
/// whether or not a window still shows it: an installed Linux system has its installer ejected
/// when it stops, and an instance at rest whose bundle's settings changed (or went) is dropped,
/// so the next start reads them afresh.
class VMRunner : public QObject {
    Q_OBJECT

public:
    /// engine (and library, when given) must outlive the runner and its instances.
    explicit VMRunner(Engine& engine, VMLibrary* library = nullptr, QObject* parent = nullptr);
    ~VMRunner() override;

    Engine& engine() const { return m_engine; }
    const QHash<QUrl, std::shared_ptr<VMInstance>>& instances() const { return m_instances; }

    /// The instance stored under the listing's bundle URL, made from this listing when there
    /// is none yet.
    std::shared_ptr<VMInstance> instance(const VMListing& listing);
    /// An instance exists for the URL and is starting, running or stopping. Creates nothing.
    bool isRunning(const QUrl& bundleURL) const;
    /// Drops the instance stored under the URL, if any; stops nothing.
    void removeInstance(const QUrl& bundleURL);

    /// From now on, machines that other Halvern processes run show here as instances attached
    /// to them (VMInstance::runsElsewhere()), following their records within moments.
    void followOtherProcesses();
    /// The program name other processes are told runs this one's machines.
    void setProgramName(QString name) { m_programName = std::move(name); }

signals:
    /// An instance was added or removed.
    void instancesChanged();

private:
    void instanceStateChanged(const QUrl& bundleURL);
    void dropInstancesOutOfDate();
    /// Tells the other processes how a machine run here is doing.
    void publish(const VMInstance& instance);
    void attachToOtherProcesses();
    QUrl urlOf(const MachineRecord& record) const;

    Engine& m_engine;
    VMLibrary* m_library;
    QString m_programName;
    MachineRecords* m_records = nullptr;
    QHash<QUrl, std::shared_ptr<VMInstance>> m_instances;
};
