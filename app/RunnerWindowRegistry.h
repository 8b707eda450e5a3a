#pragma once

#include "ui/common/Environment.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <functional>

/// The "vm-runner" windows: at most one per bundle URL. Opening a URL whose window is open
/// brings that window to the front. Nothing is remembered across launches, so no runner window
/// comes back when the application starts again.
class RunnerWindowRegistry : public QObject {
    Q_OBJECT

public:
    /// Makes the window for a bundle URL (top-level, deletes itself when closed).
    using Factory = std::function<QWidget*(const QUrl& bundleURL, const Environment& environment)>;
    /// The application's factory, the one place that decides what a "vm-runner" window shows:
    /// a VMRunnerWindow at the default size. Tests pass stand-ins instead.
    static Factory vmRunnerWindows();

    RunnerWindowRegistry(VMLibrary& library, VMRunner& runner, Factory factory,
                         QObject* parent = nullptr);
    /// Closes what is still open: the windows look at the runner and the library, which end
    /// after the registry.
    ~RunnerWindowRegistry() override;

    /// The environment the windows get; its openRunnerWindow is open().
    const Environment& environment() const { return m_environment; }

    void open(const QUrl& bundleURL);
    /// The open window of a bundle URL, or null.
    QWidget* window(const QUrl& bundleURL) const;
    QList<QUrl> openURLs() const;

    /// Default size of a new runner window.
    static inline const QSize defaultSize{1280, 800};

signals:
    /// A new window was made and is about to show.
    void windowOpened(QWidget* window);

private:
    Environment m_environment;
    Factory m_factory;
    QHash<QUrl, QPointer<QWidget>> m_windows;
};
