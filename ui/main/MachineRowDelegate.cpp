/*
 * Paints a sidebar row in two passes: the widget's style draws the background and selection from
 * an option stripped of text and icon, then paint lays the icon and two lines of text over it.
 * sizeHint and paint both build the text height from the title font, captionFont and the constants
 * here, so a change to the spacing must keep the two in step or the text no longer fits its row.
 */
#include "MachineRowDelegate.h"

#include "MachineListModel.h"

#include <QApplication>
#include <QPainter>

namespace {
constexpr int verticalPadding = 6;
constexpr int horizontalPadding = 8;
constexpr int iconSize = 22;
constexpr int iconTextGap = 8;
constexpr int lineSpacing = 2;
}  // namespace

QFont MachineRowDelegate::captionFont(const QFont& base) {
    QFont font = base;
    font.setPointSizeF(base.pointSizeF() * 0.85);
    return font;
}

QSize MachineRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    const QFontMetrics title(option.font);
    const QFontMetrics caption(captionFont(option.font));
    const int textHeight = title.height() + lineSpacing + caption.height();
    // With a title 16 pixels high and a caption of 14, the text takes 16 + 2 + 14 = 32, more than
    // the icon's 22, so the row is 32 + 12 = 44 high.
    return {200, std::max(textHeight, iconSize) + 2 * verticalPadding};
}

void MachineRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                               const QModelIndex& index) const {
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    // The style draws the background and selection; the row's content is ours.
    opt.text.clear();
    // Like the text, the icon was filled in from the model by initStyleOption and would be drawn
    // twice if it stayed.
    opt.icon = QIcon();
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);

    const QRect content = option.rect.adjusted(horizontalPadding, verticalPadding,
                                               -horizontalPadding, -verticalPadding);
    const bool selected = option.state & QStyle::State_Selected;
    const QPalette::ColorGroup group =
        (option.state & QStyle::State_Active) ? QPalette::Active : QPalette::Inactive;

    const QIcon icon = index.data(Qt::DecorationRole).value<QIcon>();
    const QRect iconRect(content.left(), content.top() + (content.height() - iconSize) / 2,
                         iconSize, iconSize);
    icon.paint(painter, iconRect, Qt::AlignCenter, selected ? QIcon::Selected : QIcon::Normal);

    const QFont captionF = captionFont(option.font);
    const QFontMetrics titleMetrics(option.font);
    const QFontMetrics captionMetrics(captionF);
    // QRect::right() is the last pixel inside, hence the 1: an icon starting at 8 ends at 29, and
    // the text starts at 29 + 1 + 8 = 38.
    const int textLeft = iconRect.right() + 1 + iconTextGap;
    const int textWidth = content.right() - textLeft;
    const int textHeight = titleMetrics.height() + lineSpacing + captionMetrics.height();
    const int top = content.top() + (content.height() - textHeight) / 2;

    // The view shares this painter between rows, so font and pen are put back at the end.
    painter->save();
    painter->setFont(option.font);
    painter->setPen(
        option.palette.color(group, selected ? QPalette::HighlightedText : QPalette::Text));
    const QString title =
        titleMetrics.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, textWidth);
    painter->drawText(QRect(textLeft, top, textWidth, titleMetrics.height()),
                      Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, title);

    painter->setFont(captionF);
    QColor secondary = option.palette.color(
        group, selected ? QPalette::HighlightedText : QPalette::PlaceholderText);
    // Selected, both lines use the highlighted text colour; the lower alpha is what still sets the
    // caption apart, besides its size.
    if (selected) secondary.setAlphaF(0.75);
    painter->setPen(secondary);
    const QString caption = captionMetrics.elidedText(
        index.data(MachineListModel::CaptionRole).toString(), Qt::ElideRight, textWidth);
    painter->drawText(QRect(textLeft, top + titleMetrics.height() + lineSpacing, textWidth,
                            captionMetrics.height()),
                      Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, caption);
    painter->restore();
}
