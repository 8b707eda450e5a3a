#include "ui/common/Symbols.h"

#include <QFile>
#include <QIcon>

#include <gtest/gtest.h>

// Every symbol the views name must show something on a desktop without any icon theme.
TEST(Symbols, EverySymbolShowsWithoutAnIconTheme) {
    QIcon::setThemeName(QStringLiteral("no-such-theme"));
    QIcon::setFallbackThemeName(QStringLiteral("no-such-theme"));
    for (const QString& symbol : symbols::knownSymbols()) {
        const QIcon icon = symbols::icon(symbol);
        ASSERT_FALSE(icon.isNull()) << symbol.toStdString();
        EXPECT_FALSE(icon.pixmap(24, 24).isNull()) << symbol.toStdString();
        EXPECT_TRUE(QFile::exists(symbols::bundledIconPath(symbol))) << symbol.toStdString();
    }
}

TEST(Symbols, UnknownSymbolGivesNoIcon) {
    EXPECT_TRUE(symbols::icon(QStringLiteral("no.such.symbol")).isNull());
    EXPECT_TRUE(symbols::bundledIconPath(QStringLiteral("no.such.symbol")).isEmpty());
}

TEST(Symbols, ThemeNamesAreFreedesktopNames) {
    EXPECT_EQ(symbols::themeIconName(QStringLiteral("trash")), QStringLiteral("user-trash"));
    EXPECT_EQ(symbols::themeIconName(QStringLiteral("play.fill")),
              QStringLiteral("media-playback-start"));
    // No standard name fits an apple: the bundled icon is the only one.
    EXPECT_TRUE(symbols::themeIconName(QStringLiteral("apple.logo")).isEmpty());
}
