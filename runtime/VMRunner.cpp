#include "VMRunner.h"

VMRunner::VMRunner(Engine& engine, QObject* parent) : QObject(parent), m_engine(engine) {}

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
