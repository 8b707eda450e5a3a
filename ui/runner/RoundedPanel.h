#pragma once

class QWidget;

/// Fills widget with its window colour, slightly translucent, in a rounded rectangle: the
/// panels runner windows show over the guest's display.
void paintRoundedPanel(QWidget& widget, int cornerRadius, double opacity);
