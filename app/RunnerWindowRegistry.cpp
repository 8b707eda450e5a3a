/*
 * Keeps one window per bundle URL in a hash of guarded pointers. Opening a URL either brings its
 * existing window forward or has the factory make one, which is recorded, announced and then
 * shown. Closing a window deletes it, and its destroyed signal takes the entry out again.
 */
#include "RunnerWindowRegistry.h"

#include "ui/runner/VMRunnerWindow.h"

RunnerWindowRegistry::Factory RunnerWindowRegistry::vmRunnerWindows() {
    return [](const QUrl& bundleURL, const Environment& environment) -> QWidget* {
        auto* window = new VMRunnerWindow(environment.library, environment.runner, bundleURL);
        window->resize(defaultSize);
        return window;
    };
}

RunnerWindowRegistry::RunnerWindowRegistry(VMLibrary& library, VMRunner& runner, Factory factory,
                                           QObject* parent)
    : QObject(parent),
      m_environment{library, runner, [this](const QUrl& url) { open(url); }},
      m_factory(std::move(factory)) {}

RunnerWindowRegistry::~RunnerWindowRegistry() {
    // Works from a copy with the map already emptied, so the destroyed handlers that these deletes
    // set off change nothing being iterated.
    const auto windows = m_windows;
    m_windows.clear();
    for (const QPointer<QWidget>& window : windows) delete window.data();
}

void RunnerWindowRegistry::open(const QUrl& bundleURL) {
    if (QWidget* existing = window(bundleURL)) {
        existing->show();
        // Clears only the minimized bit, so a maximized window comes back maximized.
        existing->setWindowState(existing->windowState() & ~Qt::WindowMinimized);
        existing->raise();
        existing->activateWindow();
        return;
    }
    QWidget* created = m_factory(bundleURL, m_environment);
    if (!created) return;
    created->setAttribute(Qt::WA_DeleteOnClose);
    m_windows.insert(bundleURL, created);
    connect(created, &QObject::destroyed, this, [this, bundleURL, created] {
        auto it = m_windows.find(bundleURL);
        // The pointer may already be cleared when destroyed arrives; an entry that names a
        // different window is left alone.
        if (it != m_windows.end() && (it->isNull() || it->data() == created)) m_windows.erase(it);
    });
    emit windowOpened(created);
    created->show();
    created->raise();
    created->activateWindow();
}

QWidget* RunnerWindowRegistry::window(const QUrl& bundleURL) const {
    return m_windows.value(bundleURL).data();
}

QList<QUrl> RunnerWindowRegistry::openURLs() const {
    QList<QUrl> urls;
    for (auto it = m_windows.cbegin(); it != m_windows.cend(); ++it) {
        if (!it->isNull()) urls << it.key();
    }
    return urls;
}
