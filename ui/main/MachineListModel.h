#pragma once

#include "library/VMListing.h"

#include <QAbstractListModel>
#include <QList>
#include <QSet>

/// The sidebar's rows: one per machine of the library, in the library's order, then one per
/// bundle whose settings can't be read.
class MachineListModel : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role {
        BundleURLRole = Qt::UserRole + 1,
        /// The guest's display name, shown under the machine's name; with the bundle folder's
        /// name when another machine has the same name, so the two can be told apart, and
        /// "Suspended" when it is.
        CaptionRole,
        /// The platform symbol of the row's icon.
        SymbolRole,
        /// True for a bundle whose settings can't be read: no machine, nothing to run.
        DamagedRole,
    };

    using QAbstractListModel::QAbstractListModel;

    /// Replaces every row (a reset) when the list differs.
    void setListings(const QList<VMListing>& listings, const QList<DamagedBundle>& damaged = {});
    /// Rows read whether a machine is suspended from its bundle: asks the views to read again.
    void refreshRunStates();
    /// The row of a bundle URL, or -1.
    int row(const QUrl& bundleURL) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    static QString symbol(GuestOS guestOS);

private:
    bool sharesItsName(const VMListing& listing) const;

    QVariant damagedData(const DamagedBundle& damaged, int role) const;

    QList<VMListing> m_listings;
    QList<DamagedBundle> m_damaged;
    QSet<QString> m_repeatedNames;
};
