#include "app/FontConfiguration.h"

#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

/// The font file and face a configuration gives for a font pattern, the way a text renderer
/// asks for it.
std::string matchFor(FcConfig* config, const char* description) {
    const std::unique_ptr<FcPattern, decltype(&FcPatternDestroy)> pattern(
        FcNameParse(reinterpret_cast<const FcChar8*>(description)), FcPatternDestroy);
    FcConfigSubstitute(config, pattern.get(), FcMatchPattern);
    FcDefaultSubstitute(pattern.get());
    FcResult result = FcResultNoMatch;
    const std::unique_ptr<FcPattern, decltype(&FcPatternDestroy)> match(
        FcFontMatch(config, pattern.get(), &result), FcPatternDestroy);
    if (!match) return "no match";
    FcChar8* file = nullptr;
    int index = 0;
    FcBool embolden = FcFalse;
    FcPatternGetString(match.get(), FC_FILE, 0, &file);
    FcPatternGetInteger(match.get(), FC_INDEX, 0, &index);
    FcPatternGetBool(match.get(), FC_EMBOLDEN, 0, &embolden);
    return std::string(file ? reinterpret_cast<const char*>(file) : "") + " #" +
           std::to_string(index) + (embolden ? " emboldened" : "");
}

}  // namespace

// What the application reads ahead must be the configuration fontconfig would read itself:
// the same fonts, and the same answer to every question about them.
TEST(FontConfigurationTest, ReadsWhatFontconfigItselfWouldRead) {
    readFontConfiguration();
    FcConfig* read = FcConfigGetCurrent();
    ASSERT_NE(read, nullptr);
    FcConfig* standard = FcInitLoadConfigAndFonts();
    ASSERT_NE(standard, nullptr);
    ASSERT_NE(read, standard);

    const FcFontSet* readFonts = FcConfigGetFonts(read, FcSetSystem);
    const FcFontSet* standardFonts = FcConfigGetFonts(standard, FcSetSystem);
    ASSERT_NE(readFonts, nullptr);
    ASSERT_NE(standardFonts, nullptr);
    EXPECT_EQ(readFonts->nfont, standardFonts->nfont);
    for (const char* description :
         {"sans-serif", "sans-serif:bold", "serif:italic", "monospace:weight=200",
          "sans-serif:lang=ja", "Helvetica", "DejaVu Sans:oblique"}) {
        SCOPED_TRACE(description);
        EXPECT_EQ(matchFor(read, description), matchFor(standard, description));
    }
    FcConfigDestroy(standard);
}
