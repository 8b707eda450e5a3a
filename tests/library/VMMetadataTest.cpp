/*
 * Pins down the JSON form of a machine's settings, the display presets and the guest system names.
 * The metadata tests start either from a filled-in struct, which is encoded and decoded again, or
 * from a valid JSON text in which one key is swapped before decoding. Comparing exact bytes as
 * well as decoded values means that a change in key order, spacing or escaping fails here, even if
 * it would still round-trip. The tests share constant inputs only, so they can run in any order.
 */
#include "library/DisplayResolution.h"
#include "library/Error.h"
#include "library/VMMetadata.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace {

// The name and path carry curly quotes, a slash, a comma, straight quotes and a newline, so a
// round trip succeeds only if escaping and UTF-8 both survive.
VMMetadata sample() {
    VMMetadata m;
    m.name = QStringLiteral("Ubuntu “24.04” / test");
    m.guestOS = GuestOS::linux;
    m.cpuCount = 4;
    m.memorySizeInBytes = 8 * bytesPerGB;
    m.displayWidthInPixels = 1920;
    m.displayHeightInPixels = 1080;
    m.pixelsPerInch = 80;
    m.needsInstall = true;
    m.installerMediaPath = QStringLiteral("/home/me/ISOs/ubuntu,\"odd\"\nname.iso");
    m.dynamicResolution = false;
    return m;
}

// The memory size is 2^32, one more than 32 bits can hold, so a narrowed read would give 0.
// "futureKey" is there because decoding must ignore keys it does not know. There is no installer
// path, sharing key or port list, so cases that use those add them.
const char* validJSON = R"({
  "cpuCount": 2, "displayHeightInPixels": 720, "displayWidthInPixels": 1280,
  "dynamicResolution": true, "guestOS": "macOS", "memorySizeInBytes": 4294967296,
  "name": "Mac", "needsInstall": false, "pixelsPerInch": 218, "futureKey": [1, 2]
})";

/// validJSON with one key's value replaced (or the key removed when `value` is empty).
QByteArray withKey(const char* key, const char* value) {
    QJsonObject object = QJsonDocument::fromJson(validJSON).object();
    if (*value == '\0') {
        object.remove(QLatin1String(key));
    } else {
        // The brackets turn a bare value such as 2.5 or null into an array document, from which
        // element 0 is taken. A value that does not parse yields an undefined element, and
        // inserting that removes the key, so a typo here would quietly become a missing-key case.
        object.insert(QLatin1String(key),
                      QJsonDocument::fromJson(QByteArray("[") + value + "]").array().at(0));
    }
    // Writing the object out again means the decoder reads Qt's spelling of the value, not the
    // exact characters passed in.
    return QJsonDocument(object).toJson();
}

}  // namespace

TEST(VMMetadataTest, RoundTripsEveryField) {
    const VMMetadata original = sample();
    EXPECT_EQ(VMMetadata::decodeJSON(original.encodeJSON()), original);

    VMMetadata noPath = original;
    noPath.installerMediaPath.reset();
    noPath.guestOS = GuestOS::macOS;
    // 2^63 - 1 has no exact double; it would round to 2^63. Equality therefore holds only if the
    // number stays an integer both ways.
    noPath.memorySizeInBytes = uint64_t(std::numeric_limits<int64_t>::max());
    EXPECT_EQ(VMMetadata::decodeJSON(noPath.encodeJSON()), noPath);
}

TEST(VMMetadataTest, EncodesSortedKeysOnePerLineAndLeavesOutAMissingPath) {
    const QStringList all{
        "cpuCount",     "displayHeightInPixels", "displayWidthInPixels", "dynamicResolution",
        "guestOS",      "installerMediaPath",    "memorySizeInBytes",    "name",
        "needsInstall", "pixelsPerInch"};
    const QByteArray withPath = sample().encodeJSON();
    QStringList keysInOrder;
    // The first quoted text on a line is its key: in `  "name" : ...` the quotes sit at 2 and 7,
    // giving 4 characters from position 3. Lines with only a brace, and the empty piece after the
    // last newline, have no quote and are skipped. The newline inside the path is escaped, so it
    // does not split its line.
    for (const QByteArray& line : withPath.split('\n')) {
        const qsizetype open = line.indexOf('"');
        if (open >= 0)
            keysInOrder.append(
                QString::fromUtf8(line.mid(open + 1, line.indexOf('"', open + 1) - open - 1)));
    }
    EXPECT_EQ(keysInOrder, all);

    VMMetadata noPath = sample();
    noPath.installerMediaPath.reset();
    const QJsonObject object = QJsonDocument::fromJson(noPath.encodeJSON()).object();
    // Ten keys less the path; a null entry would still count and fail this.
    EXPECT_EQ(object.size(), 9);
    EXPECT_FALSE(object.contains("installerMediaPath"));
}

TEST(VMMetadataTest, OptionalSharingKeysAppearOnlyWhenUsed) {
    VMMetadata m = sample();
    // A path without special characters keeps the expected text below free of JSON escapes.
    m.installerMediaPath = QStringLiteral("/isos/a.iso");
    const QByteArray plain =
        "{\n"
        "  \"cpuCount\" : 4,\n"
        "  \"displayHeightInPixels\" : 1080,\n"
        "  \"displayWidthInPixels\" : 1920,\n"
        "  \"dynamicResolution\" : false,\n"
        "  \"guestOS\" : \"linux\",\n"
        "  \"installerMediaPath\" : \"/isos/a.iso\",\n"
        "  \"memorySizeInBytes\" : 8589934592,\n"
        "  \"name\" : \"Ubuntu “24.04” / test\",\n"
        "  \"needsInstall\" : true,\n"
        "  \"pixelsPerInch\" : 80\n"
        "}\n";
    // A machine that shares nothing is written byte for byte as before these keys existed.
    EXPECT_EQ(m.encodeJSON(), plain);

    m.sharedFolder = SharedFolder{QStringLiteral("/home/me/a,b=c d"), true};
    // The host port comes before the guest port here, while the sorted JSON puts guestPort first.
    // List order itself is kept.
    m.portForwards = {{PortForward::Protocol::tcp, 2222, 22},
                      {PortForward::Protocol::udp, 5353, 53}};
    QByteArray shared = plain;
    // The new keys sort after pixelsPerInch, so that line gains a comma and both blocks follow it.
    shared.replace("  \"pixelsPerInch\" : 80\n",
                   "  \"pixelsPerInch\" : 80,\n"
                   "  \"portForwards\" : [\n"
                   "    {\n"
                   "      \"guestPort\" : 22,\n"
                   "      \"hostPort\" : 2222,\n"
                   "      \"protocol\" : \"tcp\"\n"
                   "    },\n"
                   "    {\n"
                   "      \"guestPort\" : 53,\n"
                   "      \"hostPort\" : 5353,\n"
                   "      \"protocol\" : \"udp\"\n"
                   "    }\n"
                   "  ],\n"
                   "  \"sharedFolder\" : {\n"
                   "    \"path\" : \"/home/me/a,b=c d\",\n"
                   "    \"readOnly\" : true\n"
                   "  }\n");
    EXPECT_EQ(m.encodeJSON(), shared);
    EXPECT_EQ(VMMetadata::decodeJSON(shared), m);
}

TEST(VMMetadataTest, NullOrAbsentInstallerPathMeansNone) {
    // "null" stores an explicit null, while the empty string leaves the key out.
    for (const char* value : {"null", ""}) {
        const VMMetadata m = VMMetadata::decodeJSON(withKey("installerMediaPath", value));
        EXPECT_FALSE(m.installerMediaPath.has_value()) << value;
        EXPECT_FALSE(m.encodeJSON().contains("installerMediaPath"));
    }
    const VMMetadata decoded = VMMetadata::decodeJSON(validJSON);
    EXPECT_EQ(decoded.guestOS, GuestOS::macOS);
    EXPECT_EQ(decoded.memorySizeInBytes, 4294967296u);
    EXPECT_TRUE(decoded.dynamicResolution);
}

TEST(VMMetadataTest, RejectsWhatDoesNotDecode) {
    struct Case {
        const char* what;
        QByteArray json;
    };
    // Apart from the first two, each entry changes one key of a text that otherwise decodes, so
    // the error can be put down to that key.
    const Case cases[] = {
        {"not JSON", "{\"name\": "},
        {"an array", "[1, 2]"},
        {"missing dynamicResolution", withKey("dynamicResolution", "")},
        {"missing name", withKey("name", "")},
        {"missing cpuCount", withKey("cpuCount", "")},
        {"capitalised guest", withKey("guestOS", "\"Linux\"")},
        {"unknown guest", withKey("guestOS", "\"windows\"")},
        {"string for a number", withKey("cpuCount", "\"4\"")},
        {"fractional number", withKey("cpuCount", "2.5")},
        {"negative memory", withKey("memorySizeInBytes", "-1")},
        {"memory beyond 64 bits", withKey("memorySizeInBytes", "1e30")},
        {"number for a flag", withKey("needsInstall", "1")},
        {"null for a required key", withKey("pixelsPerInch", "null")},
        {"number for the installer path", withKey("installerMediaPath", "7")},
        {"number for the name", withKey("name", "7")},
        {"text for the shared folder", withKey("sharedFolder", "\"/home\"")},
        {"shared folder without a path", withKey("sharedFolder", "{\"readOnly\": true}")},
        {"shared folder without readOnly", withKey("sharedFolder", "{\"path\": \"/a\"}")},
        {"forwards not a list", withKey("portForwards", "{}")},
        {"forward port 0",
         withKey("portForwards", R"([{"protocol":"tcp","hostPort":0,"guestPort":22}])")},
        {"forward port beyond 65535",
         withKey("portForwards", R"([{"protocol":"tcp","hostPort":65536,"guestPort":22}])")},
        {"forward protocol sctp",
         withKey("portForwards", R"([{"protocol":"sctp","hostPort":1,"guestPort":2}])")},
        {"forward protocol in capitals",
         withKey("portForwards", R"([{"protocol":"TCP","hostPort":1,"guestPort":2}])")},
        {"forward without guest port",
         withKey("portForwards", R"([{"protocol":"tcp","hostPort":1}])")},
    };
    for (const Case& c : cases) {
        EXPECT_THROW(VMMetadata::decodeJSON(c.json), Error) << c.what;
    }
    // A negative value is still a valid signed field: only unsigned memory refuses it.
    EXPECT_EQ(VMMetadata::decodeJSON(withKey("cpuCount", "-3")).cpuCount, -3);
    // A whole number is accepted even when written with a fraction, unlike 2.5 above.
    EXPECT_EQ(VMMetadata::decodeJSON(withKey("cpuCount", "3.0")).cpuCount, 3);
}

TEST(DisplayResolutionTest, PresetsAndMatching) {
    const auto& presets = DisplayResolution::presets();
    // Stops the test on a wrong count, since the fixed indexes below would otherwise read past the
    // end.
    ASSERT_EQ(presets.size(), 7u);
    EXPECT_EQ(presets[0].label, "HD (720p)");
    EXPECT_EQ(presets[5].id(), "3840x2160");
    EXPECT_EQ(presets[6], (DisplayResolution{5120, 2880, 218, "5K Retina"}));
    // The bound leaves out the last preset, the only one with a density of 218.
    for (size_t i = 0; i + 1 < presets.size(); ++i) EXPECT_EQ(presets[i].pixelsPerInch, 80);

    // Width and height alone pick a preset: the 144 passed in gives way to the preset's 80. A size
    // with no preset, such as 1920x1200, becomes "Custom" and keeps the caller's density, so two
    // densities give unequal results.
    EXPECT_EQ(DisplayResolution::matching(1920, 1080, 144),
              (DisplayResolution{1920, 1080, 80, "Full HD (1080p)"}));
    EXPECT_EQ(DisplayResolution::matching(1920, 1200, 144),
              (DisplayResolution{1920, 1200, 144, "Custom"}));
    EXPECT_NE(DisplayResolution::matching(1920, 1200, 144),
              DisplayResolution::matching(1920, 1200, 80));
}

TEST(GuestOSTest, RawValuesAndNames) {
    EXPECT_EQ(guest_os::rawValue(GuestOS::linux), "linux");
    EXPECT_EQ(guest_os::rawValue(GuestOS::macOS), "macOS");
    EXPECT_EQ(guest_os::displayName(GuestOS::linux), "Linux");
    EXPECT_EQ(guest_os::fromRawValue("macOS"), GuestOS::macOS);
    // Raw values are case-sensitive, and the display name is not accepted in their place.
    EXPECT_FALSE(guest_os::fromRawValue("Linux").has_value());
    EXPECT_EQ(guest_os::allCases.front(), GuestOS::linux);
}
