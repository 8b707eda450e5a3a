#include "UpdaterViewModel.h"

#include <QCoreApplication>
#include <QPointer>

UpdaterViewModel::UpdaterViewModel(Updater& updater, QObject* parent) : QObject(parent) {
    // The handler holds the view model only weakly. The task is queued on the application
    // object, not on the view model: posting to an object that the main thread may be
    // destroying at that moment is not safe, while the weak pointer is only ever read on the
    // main thread, where the view model dies.
    const QPointer<UpdaterViewModel> weakSelf(this);
    m_observation = updater.observeCanCheckForUpdates(
        Updater::observeInitial | Updater::observeNew, [weakSelf](const Updater& reporter) {
            const bool value = reporter.canCheckForUpdates();
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [weakSelf, value] {
                    if (UpdaterViewModel* self = weakSelf.data())
                        self->setCanCheckForUpdates(value);
                },
                Qt::QueuedConnection);
        });
}

void UpdaterViewModel::setCanCheckForUpdates(bool value) {
    if (m_canCheckForUpdates == value) return;
    m_canCheckForUpdates = value;
    emit canCheckForUpdatesChanged(value);
}
