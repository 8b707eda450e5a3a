/*
 * Paints a widget's translucent rounded background; the painter opens on the widget itself, so
 * call this from that widget's paint event.
 */
#include "RoundedPanel.h"

#include <QPainter>
#include <QPainterPath>
#include <QWidget>

void paintRoundedPanel(QWidget& widget, int cornerRadius, double opacity) {
    QPainter painter(&widget);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor material = widget.palette().color(QPalette::Window);
    material.setAlphaF(opacity);
    QPainterPath panel;
    panel.addRoundedRect(QRectF(widget.rect()), cornerRadius, cornerRadius);
    painter.fillPath(panel, material);
}
