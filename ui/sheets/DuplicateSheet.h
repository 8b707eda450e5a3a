#pragma once

#include "common/Environment.h"
#include "common/SelectionBinding.h"
#include "library/VMListing.h"

#include <QDialog>

#include <atomic>
#include <cstdint>

class QCheckBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

/// The window-modal sheet that duplicates a stopped machine: a name ("Name copy" at first),
/// a full copy or a linked clone. A copy shows its progress and can be cancelled, which leaves
/// nothing behind; the new machine is selected when it is done.
class DuplicateSheet : public QDialog {
    Q_OBJECT

public:
    DuplicateSheet(const Environment& environment, const VMListing& listing,
                   SelectionBinding selection, QWidget* parent = nullptr);

    QString name() const;
    bool isCopying() const { return m_copying; }
    void duplicate();

protected:
    void reject() override;

private:
    void copy(const VMBundle& draft, const QString& name);
    void showError(const QString& message);

    Environment m_environment;
    VMListing m_listing;
    SelectionBinding m_selection;
    QLineEdit* m_nameField;
    QCheckBox* m_linkedBox;
    QProgressBar* m_progress;
    QLabel* m_errorLabel;
    QPushButton* m_confirmButton = nullptr;
    bool m_copying = false;
    std::atomic<bool> m_cancelled{false};
    std::atomic<uint64_t> m_done{0};
    std::atomic<uint64_t> m_total{0};
};
