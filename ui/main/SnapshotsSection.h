#pragma once

#include "common/FormSection.h"
#include "library/VMListing.h"
#include "runtime/VMSnapshots.h"

#include <QPointer>

#include <functional>
#include <optional>
#include <vector>

class QDialog;
class QLabel;
class QMessageBox;
class QProgressDialog;
class QPushButton;
class QThread;
class QTreeWidget;

/// The detail pane's Snapshots group: the machine's snapshots (name, date, with or without
/// memory) and Take Snapshot…, Revert… and Delete…, each asked first where it loses
/// something. Changes only a stopped machine, except that a running one can have a snapshot
/// taken (with its memory, if the user asks) through the owner's live take; `changed` runs
/// after each change of a stopped machine, so the owner can drop what it kept of the old
/// disk and settings.
class SnapshotsSection : public FormSection {
    Q_OBJECT

public:
    explicit SnapshotsSection(QWidget* parent = nullptr);
    /// Waits for a deletion under way: its merge must not be cut off halfway.
    ~SnapshotsSection() override;

    void setListing(const VMListing& listing);
    /// Whether the machine is at rest, so its snapshots may change.
    void setChangesAllowed(bool allowed);
    void setOnChange(std::function<void()> changed) { m_changed = std::move(changed); }
    /// Takes a snapshot of the running machine; done gets none or the sentence why not.
    using LiveTake = std::function<void(const QString& name, bool includeMemory,
                                        std::function<void(const std::optional<QString>&)> done)>;
    /// While set, Take Snapshot… is offered for the running machine and goes through it.
    void setLiveTake(LiveTake take);
    /// Reads the snapshots again.
    void refresh();

    const std::vector<VMSnapshot>& snapshots() const { return m_snapshots; }

private:
    void presentTake();
    void confirmRevert();
    void confirmDelete();
    void perform(const std::function<void()>& change, const QString& failureTitle);
    /// For changes that may take long (a merge rewrites a whole disk layer): runs `change` on a
    /// thread of its own behind an application-modal progress window, so every window keeps
    /// drawing (other machines' displays included) and nothing can start the machine meanwhile.
    void performInBackground(std::function<void()> change, const QString& progressText,
                             const QString& failureTitle);
    void finishBackground(const std::optional<QString>& error, const QString& failureTitle);
    const VMSnapshot* selected() const;
    void updateButtons();

    VMListing m_listing;
    bool m_changesAllowed = false;
    std::function<void()> m_changed;
    LiveTake m_liveTake;
    /// A live take is under way.
    bool m_taking = false;
    std::vector<VMSnapshot> m_snapshots;

    QTreeWidget* m_list = nullptr;
    QLabel* m_emptyLabel = nullptr;
    QPushButton* m_takeButton = nullptr;
    QPushButton* m_revertButton = nullptr;
    QPushButton* m_deleteButton = nullptr;
    QPointer<QDialog> m_takeDialog;
    QPointer<QMessageBox> m_revertDialog;
    QPointer<QMessageBox> m_deleteDialog;
    QThread* m_worker = nullptr;
    QPointer<QProgressDialog> m_progress;
};
