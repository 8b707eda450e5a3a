/*
 * Turns a machine's listing into symbol-and-text items and shows them as a row of icon and label
 * cells. Each new listing yields a fresh item list, which is compared with the one on show. The
 * cells are replaced only when the two differ.
 */
#include "RunnerSettingsSummary.h"

#include "common/MachineFormText.h"
#include "common/Palette.h"
#include "common/Symbols.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QStyle>

QList<SettingsSummaryItem> settingsSummaryItems(const VMListing& listing) {
    const VMMetadata& m = listing.metadata;
    const bool isLinux = m.guestOS == GuestOS::linux;
    QList<SettingsSummaryItem> items{
        {machine_form::guestSymbol(m.guestOS), guest_os::displayName(m.guestOS)},
        {QStringLiteral("cpu"), machine_form::cpuCountLabel(m.cpuCount)},
        {QStringLiteral("memorychip"), machine_form::memorySizeText(m.memorySizeInBytes)},
        {QStringLiteral("internaldrive"), machine_form::diskSizeText(listing)},
        {QStringLiteral("display"), machine_form::displaySizeText(m)},
    };
    if (isLinux) {
        items.append({machine_form::dynamicResolutionSymbol,
                      machine_form::resolutionModeText(m.dynamicResolution)});
    }
    return items;
}

RunnerSettingsSummary::RunnerSettingsSummary(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("settingsSummary"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 0, 16, 0);
    layout->setSpacing(9);
}

void RunnerSettingsSummary::setListing(const VMListing& listing) {
    QList<SettingsSummaryItem> items = settingsSummaryItems(listing);
    // The list has at least five items, so the first call differs from the empty m_items and
    // builds the row.
    if (items == m_items) return;
    m_items = std::move(items);

    // The cast is valid because the constructor installs a QHBoxLayout.
    auto* row = static_cast<QHBoxLayout*>(layout());
    // takeAt hands over the layout item but not its widget, so both are deleted, the widget first
    // because it is reached through the item. The cell's labels go with it as its children.
    while (QLayoutItem* old = row->takeAt(0)) {
        delete old->widget();
        delete old;
    }
    const int iconSize = style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, this);
    for (const SettingsSummaryItem& item : std::as_const(m_items)) {
        auto* cell = new QWidget(this);
        cell->setObjectName(QStringLiteral("summaryItem"));
        auto* cellLayout = new QHBoxLayout(cell);
        cellLayout->setContentsMargins(0, 0, 0, 0);
        cellLayout->setSpacing(4);
        auto* icon = new QLabel(cell);
        icon->setPixmap(symbols::icon(item.symbol).pixmap(iconSize, iconSize));
        auto* text = new QLabel(item.text, cell);
        // Shows any markup characters in the text literally.
        text->setTextFormat(Qt::PlainText);
        palette_roles::makeSecondary(text);
        cellLayout->addWidget(icon);
        cellLayout->addWidget(text);
        row->addWidget(cell);
    }
}
