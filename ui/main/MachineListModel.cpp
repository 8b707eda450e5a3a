/*
 * Presents two lists as one flat list: readable machines take the first rows and damaged bundles
 * follow, so a row number indexes m_listings up to its size and m_damaged after that. setListings
 * replaces both lists and rebuilds the set of repeated names, which data consults for tooltips and
 * captions. row, rowCount, data and refreshRunStates all rest on this row arithmetic and have to
 * change together.
 */
#include "MachineListModel.h"

#include "common/MachineFormText.h"

#include "common/Symbols.h"

#include <QFileInfo>

void MachineListModel::setListings(const QList<VMListing>& listings,
                                   const QList<DamagedBundle>& damaged) {
    // A reset makes views drop their selection and current row, so an unchanged library must not
    // cause one.
    if (listings == m_listings && damaged == m_damaged) return;
    beginResetModel();
    m_listings = listings;
    m_damaged = damaged;
    m_repeatedNames.clear();
    QSet<QString> seen;
    // A name enters the set when it is met again: for the names A, B, A the third pass finds A in
    // seen, leaving {A}. Damaged bundles take no part.
    for (const VMListing& listing : m_listings) {
        if (seen.contains(listing.metadata.name)) m_repeatedNames.insert(listing.metadata.name);
        seen.insert(listing.metadata.name);
    }
    endResetModel();
}

int MachineListModel::row(const QUrl& bundleURL) const {
    for (int i = 0; i < m_listings.size(); ++i) {
        if (m_listings[i].bundle.url == bundleURL) return i;
    }
    for (int i = 0; i < m_damaged.size(); ++i) {
        // With 3 listings, the second damaged bundle is row 3 + 1 = 4; data undoes the same
        // offset.
        if (m_damaged[i].bundle.url == bundleURL) return int(m_listings.size()) + i;
    }
    return -1;
}

int MachineListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(m_listings.size() + m_damaged.size());
}

void MachineListModel::refreshRunStates() {
    // Without listings the last index would be row -1. Damaged rows are left out because their
    // caption is fixed.
    if (!m_listings.isEmpty())
        emit dataChanged(index(0), index(int(m_listings.size()) - 1), {CaptionRole});
}

QString MachineListModel::symbol(GuestOS guestOS) { return machine_form::guestSymbol(guestOS); }

bool MachineListModel::sharesItsName(const VMListing& listing) const {
    return m_repeatedNames.contains(listing.metadata.name);
}

QVariant MachineListModel::damagedData(const DamagedBundle& damaged, int role) const {
    static const QString warning = QStringLiteral("exclamationmark.triangle");
    switch (role) {
        case Qt::DisplayRole:
            return QFileInfo(damaged.bundle.path()).fileName();
        case Qt::ToolTipRole:
            return damaged.bundle.path() + QLatin1Char('\n') + damaged.reason;
        case Qt::DecorationRole:
            return symbols::icon(warning);
        case BundleURLRole:
            return damaged.bundle.url;
        case CaptionRole:
            return tr("Damaged \u2014 its settings can\u2019t be read");
        case SymbolRole:
            return warning;
        case DamagedRole:
            return true;
        default:
            return {};
    }
}

QVariant MachineListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    if (index.row() >= m_listings.size())
        return damagedData(m_damaged[index.row() - m_listings.size()], role);
    const VMListing& listing = m_listings[index.row()];
    switch (role) {
        case Qt::DisplayRole:
            return listing.metadata.name;
        case Qt::ToolTipRole:
            return sharesItsName(listing) ? listing.bundle.url.toLocalFile()
                                          : listing.metadata.name;
        case Qt::DecorationRole:
            return symbols::icon(symbol(listing.metadata.guestOS));
        case BundleURLRole:
            return listing.bundle.url;
        case CaptionRole:
            // The saved state is asked of the bundle at each read and not stored here, so
            // refreshRunStates need only announce a change. The case with both a saved state and a
            // shared name must come first, or one of the single tests would catch it and drop half
            // the caption.
            if (listing.bundle.hasSavedState() && sharesItsName(listing))
                return tr("%1 \u00B7 %2 \u2014 Suspended")
                    .arg(guest_os::displayName(listing.metadata.guestOS),
                         QFileInfo(listing.bundle.url.toLocalFile()).fileName());
            if (listing.bundle.hasSavedState())
                return tr("%1 \u2014 Suspended")
                    .arg(guest_os::displayName(listing.metadata.guestOS));
            if (sharesItsName(listing))
                return tr("%1 \u00B7 %2")
                    .arg(guest_os::displayName(listing.metadata.guestOS),
                         QFileInfo(listing.bundle.url.toLocalFile()).fileName());
            return guest_os::displayName(listing.metadata.guestOS);
        case SymbolRole:
            return symbol(listing.metadata.guestOS);
        case DamagedRole:
            return false;
        default:
            return {};
    }
}
