#pragma once

#include <QStyledItemDelegate>

/// Draws a sidebar row: the guest's icon, then the machine's name over the guest's name in
/// the caption font and the secondary colour, with 6 pixels above and below.
class MachineRowDelegate : public QStyledItemDelegate {
    Q_OBJECT

public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    static QFont captionFont(const QFont& base);
};
