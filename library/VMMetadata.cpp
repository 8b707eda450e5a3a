/*
 * Turns a machine's settings into the JSON text kept in its bundle and reads such text back.
 * Encoding assembles the text line by line from key and value pairs. Decoding parses the bytes
 * with Qt and pulls out one field at a time through small typed readers, which all report trouble
 * through the same throwing helper. A caller of the decoder therefore gets either a complete
 * result or an Error, not a half-filled one.
 */
#include "VMMetadata.h"

#include "Error.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>

#include <limits>

namespace {

const QString decodingDomain = QStringLiteral("Halvern.DecodingError");

// Travels in the thrown Error as its code, next to decodingDomain. Values count up from 1, so one
// inserted in the middle renumbers those after it: typeMismatch is 4 now.
enum DecodingCode { notJSON = 1, notAnObject, keyMissing, typeMismatch, valueOutOfRange };

// Because this never returns, the readers below can use a value right after their check without an
// else branch. The detail goes into the sentence and also stands alone under its own key.
[[noreturn]] void fail(DecodingCode code, const QString& detail) {
    throw Error(decodingDomain, code,
                QStringLiteral("The settings file couldn't be read because it isn't in the correct "
                               "format (%1).")
                    .arg(detail),
                {{QStringLiteral("detail"), detail}});
}

QString quoted(const char* key) { return QStringLiteral("“%1”").arg(QLatin1String(key)); }

// Only an absent key fails here. An explicit null passes and is refused by the type check of the
// calling reader.
QJsonValue required(const QJsonObject& object, const char* key) {
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isUndefined()) fail(keyMissing, QStringLiteral("no value for %1").arg(quoted(key)));
    return value;
}

/// An integer-valued JSON number, exactly; fractions and non-numbers are refused.
qint64 integer(const QJsonObject& object, const char* key) {
    const QJsonValue value = required(object, key);
    if (!value.isDouble())
        fail(typeMismatch, QStringLiteral("%1 is not a number").arg(quoted(key)));
    // toInteger() answers its default when the number is fractional or beyond 64 bits, so two
    // different defaults tell an exact integer from the rest.
    const qint64 a = value.toInteger(0);
    // For 2.5 the pair is 0 and 1, so it is refused. A stored 0 gives 0 twice and is not mistaken
    // for the default.
    const qint64 b = value.toInteger(1);
    if (a != b)
        fail(valueOutOfRange, QStringLiteral("%1 is not a whole number in range").arg(quoted(key)));
    return a;
}

bool boolean(const QJsonObject& object, const char* key) {
    const QJsonValue value = required(object, key);
    if (!value.isBool())
        fail(typeMismatch, QStringLiteral("%1 is not true or false").arg(quoted(key)));
    return value.toBool();
}

QString string(const QJsonObject& object, const char* key) {
    const QJsonValue value = required(object, key);
    if (!value.isString()) fail(typeMismatch, QStringLiteral("%1 is not text").arg(quoted(key)));
    return value.toString();
}

/// A JSON string literal, escaped the way the JSON writer escapes it.
QByteArray jsonString(const QString& text) {
    QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    // A JSON document holds an array or object at its top, so the text was wrapped in an array;
    // this cuts the brackets off again. From the 6 bytes of ["VM"] it keeps 4, the literal with
    // its quotes.
    return array.mid(1, array.size() - 2);
}

}  // namespace

QByteArray VMMetadata::encodeJSON() const {
    namespace k = metadata_keys;
    // Written by hand so that the key order (sorted) and the layout never depend on the JSON
    // writer's version; the values go through its escaping.
    QList<QPair<const char*, QByteArray>> fields{
        {k::cpuCount, QByteArray::number(cpuCount)},
        {k::displayHeightInPixels, QByteArray::number(displayHeightInPixels)},
        {k::displayWidthInPixels, QByteArray::number(displayWidthInPixels)},
        {k::dynamicResolution, dynamicResolution ? "true" : "false"},
        {k::guestOS, jsonString(guest_os::rawValue(guestOS))},
    };
    // Added here, between guestOS and memorySizeInBytes, to keep the keys sorted; a new key needs
    // its sorted place too. Without a value the key is left out rather than written as null.
    if (installerMediaPath)
        fields.append(qMakePair(k::installerMediaPath, jsonString(*installerMediaPath)));
    fields.append(
        qMakePair(k::memorySizeInBytes, QByteArray(QByteArray::number(memorySizeInBytes))));
    fields.append(qMakePair(k::name, QByteArray(jsonString(name))));
    fields.append(qMakePair(k::needsInstall, QByteArray(needsInstall ? "true" : "false")));
    fields.append(qMakePair(k::pixelsPerInch, QByteArray(QByteArray::number(pixelsPerInch))));

    QByteArray out = "{\n";
    for (qsizetype i = 0; i < fields.size(); ++i) {
        out += "  \"";
        out += fields[i].first;
        out += "\" : ";
        out += fields[i].second;
        // JSON allows no comma after the last entry. Without an installer path there are nine
        // fields, so i = 8 ends with a plain newline.
        out += i + 1 < fields.size() ? ",\n" : "\n";
    }
    out += "}\n";
    return out;
}

VMMetadata VMMetadata::decodeJSON(const QByteArray& data) {
    namespace k = metadata_keys;
    QJsonParseError parseError;
    QJsonDocument document = QJsonDocument::fromJson(data, &parseError);
    if (parseError.error == QJsonParseError::IllegalUTF8String) {
        // A name saved in another encoding: shown with replacement characters rather than
        // the whole machine going missing.
        document = QJsonDocument::fromJson(QString::fromUtf8(data).toUtf8(), &parseError);
    }
    // Judges the latest parse: the second attempt overwrites parseError, so text that is also
    // malformed in other ways still fails here.
    if (parseError.error != QJsonParseError::NoError) fail(notJSON, parseError.errorString());
    if (!document.isObject()) fail(notAnObject, QStringLiteral("not a JSON object"));
    const QJsonObject object = document.object();

    VMMetadata metadata;
    metadata.name = string(object, k::name);
    const QString rawGuest = string(object, k::guestOS);
    const auto guest = guest_os::fromRawValue(rawGuest);
    if (!guest) fail(valueOutOfRange, QStringLiteral("unknown guest kind “%1”").arg(rawGuest));
    metadata.guestOS = *guest;
    metadata.cpuCount = integer(object, k::cpuCount);
    const qint64 memory = integer(object, k::memorySizeInBytes);
    // Must come before the cast to unsigned, which would turn -1 into 18446744073709551615 bytes.
    if (memory < 0)
        fail(valueOutOfRange, QStringLiteral("%1 is negative").arg(quoted(k::memorySizeInBytes)));
    metadata.memorySizeInBytes = uint64_t(memory);
    metadata.displayWidthInPixels = integer(object, k::displayWidthInPixels);
    metadata.displayHeightInPixels = integer(object, k::displayHeightInPixels);
    metadata.pixelsPerInch = integer(object, k::pixelsPerInch);
    metadata.needsInstall = boolean(object, k::needsInstall);
    metadata.dynamicResolution = boolean(object, k::dynamicResolution);

    // Looked up directly because required() would throw on absence. A missing key and a null both
    // leave the path unset; any other non-text value is an error.
    const QJsonValue path = object.value(QLatin1String(k::installerMediaPath));
    if (path.isString()) {
        metadata.installerMediaPath = path.toString();
    } else if (!path.isUndefined() && !path.isNull()) {
        fail(typeMismatch, QStringLiteral("%1 is not text").arg(quoted(k::installerMediaPath)));
    }
    return metadata;
}
