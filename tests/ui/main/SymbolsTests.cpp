#include "ui/common/ApplicationStyle.h"
#include "ui/common/RasterIcons.h"
#include "ui/common/Symbols.h"

#include <QDir>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QStyleFactory>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

/// Whether any pixel of the picture can be seen.
bool showsSomething(const QPixmap& pixmap) {
    const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (qAlpha(image.pixel(x, y)) > 0) return true;
        }
    }
    return false;
}

/// An icon theme `theme` in `folder` holding one icon, `name`.
void writeTheme(const QString& folder, const QString& theme, const QString& name) {
    const QString actions = folder + "/" + theme + "/16x16/actions";
    ASSERT_TRUE(QDir().mkpath(actions));
    QFile index(folder + "/" + theme + "/index.theme");
    ASSERT_TRUE(index.open(QIODevice::WriteOnly));
    index.write("[Icon Theme]\nName=" + theme.toUtf8() +
                "\nDirectories=16x16/actions\n\n[16x16/actions]\nSize=16\nType=Fixed\n");
    QImage picture(16, 16, QImage::Format_ARGB32);
    picture.fill(Qt::red);
    ASSERT_TRUE(picture.save(actions + "/" + name + ".png"));
}

}  // namespace

// A desktop's icon theme gives the symbols it has a name for; "hicolor", every theme's fallback
// and the theme of sessions without a desktop, holds applications' icons and is not asked.
TEST(Symbols, TheDesktopsIconThemeIsUsedButNotTheFallbackTheme) {
    // The symbols keep the icons they make for the process: this relies on a process of its
    // own, as ctest gives every test.
    QTemporaryDir themes;
    writeTheme(themes.path(), "Desktop", "list-add");
    writeTheme(themes.path(), "hicolor", "user-trash");
    QIcon::setThemeSearchPaths({themes.path()});
    QIcon::setFallbackThemeName(QStringLiteral("hicolor"));

    QIcon::setThemeName(QStringLiteral("Desktop"));
    EXPECT_EQ(symbols::icon(QStringLiteral("plus")).name(), QStringLiteral("list-add"));
    QIcon::setThemeName(QStringLiteral("hicolor"));
    const QIcon trash = symbols::icon(QStringLiteral("trash"));
    EXPECT_TRUE(trash.name().isEmpty());
    EXPECT_TRUE(showsSomething(trash.pixmap(24, 24)));
}

// A theme switch while Halvern runs: a symbol whose icon the new theme lacks shows the bundled
// picture instead of nothing, and one the new theme has takes that theme's icon.
TEST(Symbols, AThemeSwitchAtRunTimeKeepsEverySymbolShowing) {
    QTemporaryDir themes;
    writeTheme(themes.path(), "Before", "media-eject");
    writeTheme(themes.path(), "After", "media-optical");
    QIcon::setThemeSearchPaths({themes.path()});
    QIcon::setFallbackThemeName(QStringLiteral("no-such-theme"));

    QIcon::setThemeName(QStringLiteral("Before"));
    const QIcon eject = symbols::icon(QStringLiteral("eject"));
    const QIcon disc = symbols::icon(QStringLiteral("opticaldisc"));
    EXPECT_EQ(eject.name(), QStringLiteral("media-eject"));
    EXPECT_TRUE(disc.name().isEmpty());

    QIcon::setThemeName(QStringLiteral("After"));
    EXPECT_TRUE(eject.name().isEmpty());
    EXPECT_FALSE(eject.isNull());
    EXPECT_TRUE(showsSomething(eject.pixmap(24, 24)));
    EXPECT_EQ(disc.name(), QStringLiteral("media-optical"));
    EXPECT_TRUE(showsSomething(disc.pixmap(24, 24)));
}

// Every symbol the views name must show something on a desktop without any icon theme.
TEST(Symbols, EverySymbolShowsWithoutAnIconTheme) {
    QIcon::setThemeName(QStringLiteral("no-such-theme"));
    QIcon::setFallbackThemeName(QStringLiteral("no-such-theme"));
    for (const QString& symbol : symbols::knownSymbols()) {
        const QIcon icon = symbols::icon(symbol);
        ASSERT_FALSE(icon.isNull()) << symbol.toStdString();
        EXPECT_TRUE(showsSomething(icon.pixmap(24, 24))) << symbol.toStdString();
    }
}

TEST(Symbols, UnknownSymbolGivesNoIcon) {
    EXPECT_TRUE(symbols::icon(QStringLiteral("no.such.symbol")).isNull());
    EXPECT_TRUE(raster_icons::icon(u"no.such.symbol").isNull());
}

TEST(Symbols, ThemeNamesAreFreedesktopNames) {
    EXPECT_EQ(symbols::themeIconName(QStringLiteral("trash")), QStringLiteral("user-trash"));
    EXPECT_EQ(symbols::themeIconName(QStringLiteral("play.fill")),
              QStringLiteral("media-playback-start"));
    // No standard name fits an apple: the bundled icon is the only one.
    EXPECT_TRUE(symbols::themeIconName(QStringLiteral("apple.logo")).isEmpty());
}

// The pictures come in fixed sizes; any size asked for, between them or past the largest, is
// drawn at exactly that size.
TEST(RasterIcons, EverySizeAskedForIsDrawnAtThatSize) {
    const QIcon icon = raster_icons::icon(u"plus");
    ASSERT_FALSE(icon.isNull());
    for (const int side : {16, 24, 30, 48, 96, 300}) {
        const QPixmap pixmap = icon.pixmap(QSize(side, side));
        EXPECT_EQ(pixmap.size(), QSize(side, side)) << side;
        EXPECT_TRUE(showsSomething(pixmap)) << side;
    }
    // Scalable, as the SVG icons were: no fixed sizes to choose from.
    EXPECT_TRUE(icon.availableSizes().isEmpty());
}

TEST(RasterIcons, ApplicationIconIsBuiltIn) {
    const QIcon icon = raster_icons::icon(u"halvern");
    ASSERT_FALSE(icon.isNull());
    EXPECT_TRUE(showsSomething(icon.pixmap(64, 64)));
}

// A disabled button's icon is the style's greyed form of the normal one, as for icons made from
// image files.
TEST(RasterIcons, DisabledIconIsTheStylesGreyedPicture) {
    const QIcon icon = raster_icons::icon(u"play.fill");
    const QImage normal = icon.pixmap(QSize(32, 32)).toImage();
    const QImage disabled = icon.pixmap(QSize(32, 32), QIcon::Disabled).toImage();
    ASSERT_EQ(disabled.size(), normal.size());
    EXPECT_NE(disabled, normal);
}

// The tool bars' overflow icons are made when first drawn, and are then the desktop style's own.
TEST(ApplicationStyle, OverflowIconsAreTheDesktopStyles) {
    QStyle* desktop = QStyleFactory::create(QStringLiteral("Fusion"));
    const ApplicationStyle style(QStyleFactory::create(QStringLiteral("Fusion")));
    for (const auto icon :
         {QStyle::SP_ToolBarHorizontalExtensionButton, QStyle::SP_ToolBarVerticalExtensionButton}) {
        const QIcon deferred = style.standardIcon(icon);
        const QIcon own = desktop->standardIcon(icon);
        ASSERT_FALSE(deferred.isNull());
        EXPECT_EQ(deferred.availableSizes(), own.availableSizes());
        EXPECT_EQ(deferred.pixmap(QSize(16, 16)).toImage(), own.pixmap(QSize(16, 16)).toImage());
    }
    // Other icons are the desktop style's at once.
    EXPECT_EQ(style.standardIcon(QStyle::SP_DialogOkButton).pixmap(QSize(16, 16)).toImage(),
              desktop->standardIcon(QStyle::SP_DialogOkButton).pixmap(QSize(16, 16)).toImage());
    delete desktop;
}
