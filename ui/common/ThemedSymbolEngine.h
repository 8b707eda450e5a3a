#pragma once

#include <QIcon>
#include <QIconEngine>
#include <QString>

#include <optional>

/// A symbol's icon that follows the desktop's icon theme for as long as the process runs: the
/// theme's icon while the current theme has one by that name, the bundled icon otherwise.
/// (QIcon::fromTheme with a fallback chooses once: after a switch to a theme without the name,
/// its icon would show nothing.)
class ThemedSymbolEngine : public QIconEngine {
public:
    ThemedSymbolEngine(const QString& themeName, const QIcon& bundled);

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override;
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override;
    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state,
                         qreal scale) override;
    QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override;
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override;
    QString iconName() override;
    bool isNull() override;
    QString key() const override;
    QIconEngine* clone() const override;

private:
    /// The icon shown under the current theme, chosen again when the theme has changed.
    const QIcon& current();

    QString m_themeName;
    QIcon m_bundled;
    QIcon m_current;
    /// The theme m_current was chosen under; none before the first choice.
    std::optional<QString> m_chosenUnder;
};
