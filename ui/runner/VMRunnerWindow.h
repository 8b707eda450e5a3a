#pragma once

#include <QUrl>
#include <QWidget>

#include <optional>

class EmptyStateView;
class VMLibrary;
class VMRunner;
class VMRunnerContent;

/// The window a machine runs in ("vm-runner"): the machine's content while the library knows
/// the bundle, "Virtual Machine Unavailable" otherwise. Looks the machine up again whenever the
/// library's machines change, so a machine deleted or renamed while its window is open turns
/// the window into the unavailable view (its instance is left alone).
class VMRunnerWindow : public QWidget {
    Q_OBJECT

public:
    /// library and runner must outlive the window.
    VMRunnerWindow(VMLibrary& library, VMRunner& runner, std::optional<QUrl> bundleURL,
                   QWidget* parent = nullptr);

    const std::optional<QUrl>& bundleURL() const { return m_bundleURL; }
    /// Null while the machine is unavailable.
    VMRunnerContent* content() const { return m_content; }
    /// Null while the machine is shown.
    EmptyStateView* unavailableView() const { return m_unavailable; }

private:
    void lookUp();

    VMLibrary& m_library;
    VMRunner& m_runner;
    std::optional<QUrl> m_bundleURL;
    VMRunnerContent* m_content = nullptr;
    EmptyStateView* m_unavailable = nullptr;
};
