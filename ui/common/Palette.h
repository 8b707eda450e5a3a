#pragma once

#include <QColor>

class QWidget;

/// The few text styles the views share, derived from the widget's own palette so they follow
/// light and dark themes.
namespace palette_roles {

/// Dimmed text for captions and read-only values.
QColor secondaryText(const QWidget* widget);
void makeSecondary(QWidget* widget);
/// The red of error rows and destructive buttons.
inline const QColor errorColor{0xd0, 0x21, 0x21};

/// Red text for error rows.
void makeError(QWidget* widget);
/// Red text for a destructive action's button while it is enabled; disabled, it keeps the
/// style's greyed look so it never seems clickable when it is not.
void makeDestructive(QWidget* button);
/// Smaller text for captions.
void makeCaption(QWidget* widget);

}  // namespace palette_roles
