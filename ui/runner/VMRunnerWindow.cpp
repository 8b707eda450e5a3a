/*
 * Fills a window with one of two views: the runner content while the library knows the machine, or
 * a message that it is unavailable. lookUp() runs at construction and after each change in the
 * library, and swaps the views when the answer changes. One of the two pointers is null at any
 * time between calls.
 */
#include "VMRunnerWindow.h"

#include "VMRunnerContent.h"
#include "common/EmptyStateView.h"
#include "library/VMLibrary.h"

#include <QVBoxLayout>

VMRunnerWindow::VMRunnerWindow(VMLibrary& library, VMRunner& runner, std::optional<QUrl> bundleURL,
                               QWidget* parent)
    : QWidget(parent), m_library(library), m_runner(runner), m_bundleURL(std::move(bundleURL)) {
    setObjectName(QStringLiteral("runnerWindow"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    connect(&m_library, &VMLibrary::machinesChanged, this, &VMRunnerWindow::lookUp);
    lookUp();
}

void VMRunnerWindow::lookUp() {
    // A window without a bundle URL is treated like one whose machine was not found.
    const std::optional<VMListing> listing =
        m_bundleURL ? m_library.listing(*m_bundleURL) : std::nullopt;
    if (listing) {
        if (m_content) {
            // The content is updated in place, since rebuilding it would lose its close flags and
            // open questions.
            m_content->setListing(*listing);
            return;
        }
        delete m_unavailable;
        m_unavailable = nullptr;
        setMinimumSize(0, 0);
        m_content = new VMRunnerContent(
            m_library, m_runner, *listing, [this] { close(); }, this);
        layout()->addWidget(m_content);
        // A child added to a window that is already visible stays hidden until it is shown itself.
        if (isVisible()) m_content->show();
        return;
    }
    // The message never varies, so an existing view is kept.
    if (m_unavailable) return;
    delete m_content;
    m_content = nullptr;
    m_unavailable = new EmptyStateView(tr("Virtual Machine Unavailable"),
                                       QStringLiteral("exclamationmark.triangle"),
                                       tr("This virtual machine could no longer be found."), this);
    m_unavailable->setObjectName(QStringLiteral("unavailableView"));
    m_unavailable->setMinimumSize(640, 400);
    layout()->addWidget(m_unavailable);
    if (isVisible()) m_unavailable->show();
}
