/*
 * Feeds the sidebar's views from a copy of the library's listings and answers for each row by
 * role. setListings swaps the copy in and works out which names occur more than once; data then
 * consults that set to decide whether a tool tip or caption needs the bundle's location. Whether a
 * machine is suspended isn't stored: data asks the bundle, so a change there shows once
 * refreshRunStates or another repaint makes the views read again.
 */
#include "MachineListModel.h"

#include "common/MachineFormText.h"

#include "common/Symbols.h"

#include <QFileInfo>

void MachineListModel::setListings(const QList<VMListing>& listings) {
    // A reset makes attached views drop their selection and current row, so an unchanged list must
    // not cause one.
    if (listings == m_listings) return;
    beginResetModel();
    m_listings = listings;
    m_repeatedNames.clear();
    QSet<QString> seen;
    for (const VMListing& listing : m_listings) {
        // Names A, B, A leave just A in the set: the second A is found in seen, the first isn't.
        if (seen.contains(listing.metadata.name)) m_repeatedNames.insert(listing.metadata.name);
        seen.insert(listing.metadata.name);
    }
    endResetModel();
}

int MachineListModel::row(const QUrl& bundleURL) const {
    for (int i = 0; i < m_listings.size(); ++i) {
        if (m_listings[i].bundle.url == bundleURL) return i;
    }
    return -1;
}

int MachineListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(m_listings.size());
}

void MachineListModel::refreshRunStates() {
    // An empty list has no last row to name: the range would end at row -1.
    if (!m_listings.isEmpty())
        emit dataChanged(index(0), index(int(m_listings.size()) - 1), {CaptionRole});
}

QString MachineListModel::symbol(GuestOS guestOS) { return machine_form::guestSymbol(guestOS); }

bool MachineListModel::sharesItsName(const VMListing& listing) const {
    return m_repeatedNames.contains(listing.metadata.name);
}

QVariant MachineListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= m_listings.size()) return {};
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
            // Must come before the two single-condition cases, which would otherwise take a
            // suspended machine with a shared name and leave out half of its caption.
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
        default:
            return {};
    }
}
