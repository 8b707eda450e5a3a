#pragma once

#include <QProxyStyle>

/// The desktop's style, with the standard icons that most windows never show made when first
/// drawn. Every tool bar makes its overflow button's icon as it is constructed, and reading
/// that PNG makes Qt load every image-format plugin and their libraries: a fifth of the main
/// window's construction, for a button that shows only when the bar is too narrow.
class ApplicationStyle final : public QProxyStyle {
public:
    /// Takes over `desktopStyle` (the style QApplication chose, honouring -style).
    explicit ApplicationStyle(QStyle* desktopStyle);

    QIcon standardIcon(StandardPixmap icon, const QStyleOption* option = nullptr,
                       const QWidget* widget = nullptr) const override;
};
