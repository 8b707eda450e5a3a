#pragma once

#include "update/AppcastUpdater.h"
#include "update/UpdateSettings.h"

#include <QObject>
#include <QPointer>

class UpdateResultWindow;

/// Owns the updater and its user interface: created once at start-up, it presents the result of
/// every check the user asked for, and of a scheduled check only when a newer version exists.
/// The application does not configure it further. Main thread.
class StandardUpdaterController : public QObject {
    Q_OBJECT
public:
    /// With the settings of the build and the environment
    /// (UpdateSettings::fromBuildAndEnvironment).
    explicit StandardUpdaterController(bool startingUpdater = true, QObject* parent = nullptr);
    StandardUpdaterController(UpdateSettings settings, bool startingUpdater,
                              QObject* parent = nullptr);
    ~StandardUpdaterController() override;

    AppcastUpdater& updater() { return m_updater; }
    void startUpdater() { m_updater.start(); }
    /// The result window while one is open.
    UpdateResultWindow* resultWindow() const;

private:
    void present(const UpdateCheckResult& result, bool userInitiated);

    AppcastUpdater m_updater;
    QPointer<UpdateResultWindow> m_window;
};
