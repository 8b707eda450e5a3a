#include "BalancedLabel.h"

#include <QPainter>
#include <QStyle>

BalancedLabel::BalancedLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
    // QLabel's own size hints and height for width stay right: the line count never changes.
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
}

int BalancedLabel::wrapWidth(int width) const {
    if (width <= 0 || text().isEmpty()) return width;
    // Measured as QLabel draws plain text, so the lines counted here are the lines painted.
    const QFontMetrics metrics = fontMetrics();
    const auto heightAt = [&](int w) {
        return metrics.boundingRect(QRect(0, 0, w, QWIDGETSIZE_MAX), Qt::TextWordWrap, text())
            .height();
    };
    // Fewer lines as the width grows, so the narrowest width with as few lines as `width` is
    // found by halving.
    const int height = heightAt(width);
    int narrowest = 1;
    int widest = width;
    while (narrowest < widest) {
        const int middle = narrowest + (widest - narrowest) / 2;
        if (heightAt(middle) <= height) {
            widest = middle;
        } else {
            narrowest = middle + 1;
        }
    }
    return widest;
}

void BalancedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRect area = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
    const Qt::Alignment align = QStyle::visualAlignment(layoutDirection(), alignment());
    const QRect lines = QStyle::alignedRect(layoutDirection(), align & Qt::AlignHorizontal_Mask,
                                            QSize(wrapWidth(area.width()), area.height()), area);
    style()->drawItemText(&painter, lines, int(align) | Qt::TextWordWrap, palette(), isEnabled(),
                          text(), foregroundRole());
}
