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

enum DecodingCode { notJSON = 1, notAnObject, keyMissing, typeMismatch, valueOutOfRange };

[[noreturn]] void fail(DecodingCode code, const QString& detail) {
    throw Error(decodingDomain, code,
                QStringLiteral("The settings file couldn't be read because it isn't in the correct "
                               "format (%1).")
                    .arg(detail),
                {{QStringLiteral("detail"), detail}});
}

QString quoted(const char* key) { return QStringLiteral("“%1”").arg(QLatin1String(key)); }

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
    return array.mid(1, array.size() - 2);
}

using Fields = QList<QPair<const char*, QByteArray>>;

/// An object in the file's layout: one key per line, indented by `indent` spaces.
QByteArray object(const Fields& fields, int indent) {
    const QByteArray inner(indent + 2, ' ');
    QByteArray out = "{\n";
    for (qsizetype i = 0; i < fields.size(); ++i) {
        out += inner + '"' + fields[i].first + "\" : " + fields[i].second;
        out += i + 1 < fields.size() ? ",\n" : "\n";
    }
    out += QByteArray(indent, ' ') + '}';
    return out;
}

QByteArray sharedFolderJSON(const SharedFolder& folder) {
    namespace k = metadata_keys;
    return object({{k::sharedFolderPath, jsonString(folder.path)},
                   {k::sharedFolderReadOnly, folder.readOnly ? "true" : "false"}},
                  2);
}

QByteArray portForwardsJSON(const std::vector<PortForward>& forwards) {
    namespace k = metadata_keys;
    QByteArray out = "[\n";
    for (size_t i = 0; i < forwards.size(); ++i) {
        const PortForward& f = forwards[i];
        out += "    " +
               object({{k::forwardGuestPort, QByteArray::number(f.guestPort)},
                       {k::forwardHostPort, QByteArray::number(f.hostPort)},
                       {k::forwardProtocol, jsonString(port_forward::protocolName(f.protocol))}},
                      4);
        out += i + 1 < forwards.size() ? ",\n" : "\n";
    }
    return out + "  ]";
}

QJsonObject objectValue(const QJsonValue& value, const QString& what) {
    if (!value.isObject()) fail(typeMismatch, QStringLiteral("%1 is not an object").arg(what));
    return value.toObject();
}

uint16_t portNumber(const QJsonObject& object, const char* key) {
    const qint64 value = integer(object, key);
    if (value < 1 || value > 65535)
        fail(valueOutOfRange, QStringLiteral("%1 is not a port number").arg(quoted(key)));
    return uint16_t(value);
}

std::optional<SharedFolder> decodeSharedFolder(const QJsonObject& document) {
    namespace k = metadata_keys;
    const QJsonValue value = document.value(QLatin1String(k::sharedFolder));
    if (value.isUndefined() || value.isNull()) return std::nullopt;
    const QJsonObject folder = objectValue(value, quoted(k::sharedFolder));
    return SharedFolder{string(folder, k::sharedFolderPath),
                        boolean(folder, k::sharedFolderReadOnly)};
}

std::vector<PortForward> decodePortForwards(const QJsonObject& document) {
    namespace k = metadata_keys;
    const QJsonValue value = document.value(QLatin1String(k::portForwards));
    if (value.isUndefined() || value.isNull()) return {};
    if (!value.isArray())
        fail(typeMismatch, QStringLiteral("%1 is not a list").arg(quoted(k::portForwards)));
    std::vector<PortForward> forwards;
    for (const QJsonValue& item : value.toArray()) {
        const QJsonObject entry = objectValue(item, quoted(k::portForwards));
        const QString name = string(entry, k::forwardProtocol);
        const auto protocol = port_forward::protocolFromName(name);
        if (!protocol || name != port_forward::protocolName(*protocol))
            fail(valueOutOfRange, QStringLiteral("unknown protocol “%1”").arg(name));
        forwards.push_back({*protocol, portNumber(entry, k::forwardHostPort),
                            portNumber(entry, k::forwardGuestPort)});
    }
    return forwards;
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
    if (installerMediaPath)
        fields.append(qMakePair(k::installerMediaPath, jsonString(*installerMediaPath)));
    fields.append(
        qMakePair(k::memorySizeInBytes, QByteArray(QByteArray::number(memorySizeInBytes))));
    fields.append(qMakePair(k::name, QByteArray(jsonString(name))));
    fields.append(qMakePair(k::needsInstall, QByteArray(needsInstall ? "true" : "false")));
    fields.append(qMakePair(k::pixelsPerInch, QByteArray(QByteArray::number(pixelsPerInch))));
    if (!portForwards.empty())
        fields.append(qMakePair(k::portForwards, portForwardsJSON(portForwards)));
    if (sharedFolder) fields.append(qMakePair(k::sharedFolder, sharedFolderJSON(*sharedFolder)));
    return object(fields, 0) + '\n';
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
    if (memory < 0)
        fail(valueOutOfRange, QStringLiteral("%1 is negative").arg(quoted(k::memorySizeInBytes)));
    metadata.memorySizeInBytes = uint64_t(memory);
    metadata.displayWidthInPixels = integer(object, k::displayWidthInPixels);
    metadata.displayHeightInPixels = integer(object, k::displayHeightInPixels);
    metadata.pixelsPerInch = integer(object, k::pixelsPerInch);
    metadata.needsInstall = boolean(object, k::needsInstall);
    metadata.dynamicResolution = boolean(object, k::dynamicResolution);

    const QJsonValue path = object.value(QLatin1String(k::installerMediaPath));
    if (path.isString()) {
        metadata.installerMediaPath = path.toString();
    } else if (!path.isUndefined() && !path.isNull()) {
        fail(typeMismatch, QStringLiteral("%1 is not text").arg(quoted(k::installerMediaPath)));
    }
    metadata.sharedFolder = decodeSharedFolder(object);
    metadata.portForwards = decodePortForwards(object);
    return metadata;
}
