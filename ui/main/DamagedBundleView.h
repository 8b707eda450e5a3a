#pragma once

#include "common/Environment.h"
#include "library/VMListing.h"

#include <QPointer>
#include <QWidget>

class QAction;
class QLabel;
class QMessageBox;

/// The right-hand pane for a bundle whose settings can't be read: why, where its folder is,
/// and the two things left to do with it, opening the folder in the file manager and deleting
/// it. It never offers to run or edit it.
class DamagedBundleView : public QWidget {
    Q_OBJECT

public:
    DamagedBundleView(const Environment& environment, const DamagedBundle& damaged,
                      QWidget* parent = nullptr);

    const QUrl& bundleURL() const { return m_damaged.bundle.url; }
    /// The same folder, refused for another reason since.
    void setDamaged(const DamagedBundle& damaged);

    QAction* showInFilesAction() const { return m_showInFilesAction; }
    QAction* deleteAction() const { return m_deleteAction; }

private:
    void render();
    void confirmDelete();
    void confirmPermanentDelete();

    Environment m_environment;
    DamagedBundle m_damaged;
    QAction* m_showInFilesAction = nullptr;
    QAction* m_deleteAction = nullptr;
    QLabel* m_title = nullptr;
    QLabel* m_reason = nullptr;
    QLabel* m_location = nullptr;
    QPointer<QMessageBox> m_deleteDialog;
    QPointer<QMessageBox> m_permanentDeleteDialog;
};
