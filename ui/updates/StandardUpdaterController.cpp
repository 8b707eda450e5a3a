/*
 * Links the updater to its window: every finished check goes to present, which decides whether to
 * show it and then fills one result window, reused while it is open.
 */
#include "StandardUpdaterController.h"

#include "UpdateResultWindow.h"

StandardUpdaterController::StandardUpdaterController(bool startingUpdater, QObject* parent)
    : StandardUpdaterController(UpdateSettings::fromBuildAndEnvironment(), startingUpdater,
                                parent) {}

StandardUpdaterController::StandardUpdaterController(UpdateSettings settings, bool startingUpdater,
                                                     QObject* parent)
    : QObject(parent), m_updater(std::move(settings)) {
    // Connected before the updater may start, so that no result is missed.
    connect(&m_updater, &AppcastUpdater::checkFinished, this, &StandardUpdaterController::present);
    if (startingUpdater) startUpdater();
}

// The window has no parent to delete it. The pointer is null when the window was already closed
// and deleted, and deleting null does nothing.
StandardUpdaterController::~StandardUpdaterController() { delete m_window; }

UpdateResultWindow* StandardUpdaterController::resultWindow() const { return m_window; }

void StandardUpdaterController::present(const UpdateCheckResult& result, bool userInitiated) {
    // A check the user did not ask for interrupts only with news.
    if (!userInitiated && result.outcome != UpdateCheckResult::Outcome::updateAvailable) return;
    if (!m_window) {
        m_window = new UpdateResultWindow();
        m_window->setAttribute(Qt::WA_DeleteOnClose);
    }
    m_window->setResult(result, m_updater.currentVersion().text());
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
}
