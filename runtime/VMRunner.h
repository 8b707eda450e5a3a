#pragma once

#include "VMInstance.h"
#include "VMListing.h"

#include <QHash>
#include <QObject>
#include <QUrl>

#include <memory>

/// The registry of instances: at most one per bundle URL, so every view of a machine sees the
/// same run state. Main thread only. Instances are shared: a view may keep one it was given
/// after the runner dropped it.
class VMRunner : public QObject {
    Q_OBJECT

public:
    /// engine must outlive the runner and its instances.
    explicit VMRunner(Engine& engine, QObject* parent = nullptr);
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

signals:
    /// An instance was added or removed.
    void instancesChanged();

private:
    Engine& m_engine;
    QHash<QUrl, std::shared_ptr<VMInstance>> m_instances;
};
