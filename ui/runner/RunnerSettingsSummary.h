#pragma once

#include "library/VMListing.h"

#include <QList>
#include <QString>
#include <QWidget>

/// One item of a runner window's settings summary: a symbol and a short text.
struct SettingsSummaryItem {
    QString symbol;
    QString text;

    friend bool operator==(const SettingsSummaryItem&, const SettingsSummaryItem&) = default;
};

/// The items for a machine, in order: guest, CPUs, memory, disk, display, and for Linux the
/// resolution mode.
QList<SettingsSummaryItem> settingsSummaryItems(const VMListing& listing);

/// The row of summary items shown in a runner window's toolbar, in the secondary text style.
class RunnerSettingsSummary : public QWidget {
    Q_OBJECT

public:
    explicit RunnerSettingsSummary(QWidget* parent = nullptr);

    /// Rebuilds the row when the items differ from the ones shown.
    void setListing(const VMListing& listing);
    const QList<SettingsSummaryItem>& items() const { return m_items; }

private:
    QList<SettingsSummaryItem> m_items;
};
