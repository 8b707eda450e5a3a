/*
 * Restyles single widgets by copying their palette or font, changing a few entries and setting the
 * copy back. Roles that are not touched keep the values the widget had.
 */
#include "Palette.h"

#include <QPalette>
#include <QWidget>

namespace palette_roles {

QColor secondaryText(const QWidget* widget) {
    return widget->palette().color(QPalette::PlaceholderText);
}

void makeSecondary(QWidget* widget) {
    QPalette p = widget->palette();
    p.setColor(QPalette::WindowText, secondaryText(widget));
    p.setColor(QPalette::Text, secondaryText(widget));
    widget->setPalette(p);
}

void makeError(QWidget* widget) {
    QPalette p = widget->palette();
    p.setColor(QPalette::WindowText, errorColor);
    widget->setPalette(p);
}

void makeDestructive(QWidget* button) {
    QPalette p = button->palette();
    // The Disabled group is left out on purpose; setting the colour without a group would redden
    // that one too.
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
        p.setColor(group, QPalette::ButtonText, errorColor);
        p.setColor(group, QPalette::WindowText, errorColor);
    }
    button->setPalette(p);
}

void makeCaption(QWidget* widget) {
    QFont f = widget->font();
    // Relative to the current size, so a second call shrinks again: 10 pt gives 8.5, then about
    // 7.2.
    f.setPointSizeF(f.pointSizeF() * 0.85);
    widget->setFont(f);
}

}  // namespace palette_roles
