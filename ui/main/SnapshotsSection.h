#pragma once

#include "common/FormSection.h"
#include "library/VMListing.h"
#include "runtime/VMSnapshots.h"

#include <QPointer>

#include <functional>
#include <vector>

class QDialog;
class QLabel;
class QMessageBox;
class QPushButton;
class QTreeWidget;

/// The detail pane's Snapshots group: the machine's snapshots (name, date, with or without
/// memory) and Take Snapshot…, Revert… and Delete…, each asked first where it loses
/// something. Changes only a stopped machine; `changed` runs after each change, so the owner
/// can drop what it kept of the old disk and settings.
class SnapshotsSection : public FormSection {
    Q_OBJECT

public:
    explicit SnapshotsSection(QWidget* parent = nullptr);

    void setListing(const VMListing& listing);
    /// Whether the machine is at rest, so its snapshots may change.
    void setChangesAllowed(bool allowed);
    void setOnChange(std::function<void()> changed) { m_changed = std::move(changed); }
    /// Reads the snapshots again.
    void refresh();

    const std::vector<VMSnapshot>& snapshots() const { return m_snapshots; }

private:
    void presentTake();
    void confirmRevert();
    void confirmDelete();
    void perform(const std::function<void()>& change, const QString& failureTitle);
    const VMSnapshot* selected() const;
    void updateButtons();

    VMListing m_listing;
    bool m_changesAllowed = false;
    std::function<void()> m_changed;
    std::vector<VMSnapshot> m_snapshots;

    QTreeWidget* m_list = nullptr;
    QLabel* m_emptyLabel = nullptr;
    QPushButton* m_takeButton = nullptr;
    QPushButton* m_revertButton = nullptr;
    QPushButton* m_deleteButton = nullptr;
    QPointer<QDialog> m_takeDialog;
    QPointer<QMessageBox> m_revertDialog;
    QPointer<QMessageBox> m_deleteDialog;
};
