#include "MachineListModel.h"

#include "MachineFormPieces.h"

#include "common/Symbols.h"

void MachineListModel::setListings(const QList<VMListing>& listings)
{
    if (listings == m_listings)
        return;
    beginResetModel();
    m_listings = listings;
    endResetModel();
}

int MachineListModel::row(const QUrl& bundleURL) const
{
    for (int i = 0; i < m_listings.size(); ++i) {
        if (m_listings[i].bundle.url == bundleURL)
            return i;
    }
    return -1;
}

int MachineListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_listings.size());
}

void MachineListModel::refreshRunStates()
{
    if (!m_listings.isEmpty())
        emit dataChanged(index(0), index(int(m_listings.size()) - 1), {CaptionRole});
}

QString MachineListModel::symbol(GuestOS guestOS)
{
    return machine_form::guestSymbol(guestOS);
}

QVariant MachineListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_listings.size())
        return {};
    const VMListing& listing = m_listings[index.row()];
    switch (role) {
    case Qt::DisplayRole:
    case Qt::ToolTipRole:
        return listing.metadata.name;
    case Qt::DecorationRole:
        return symbols::icon(symbol(listing.metadata.guestOS));
    case BundleURLRole:
        return listing.bundle.url;
    case CaptionRole:
        if (listing.bundle.hasSavedState())
            return tr("%1 \u2014 Suspended").arg(guest_os::displayName(listing.metadata.guestOS));
        return guest_os::displayName(listing.metadata.guestOS);
    case SymbolRole:
        return symbol(listing.metadata.guestOS);
    default:
        return {};
    }
}
