/*
 * Creates machine identities and converts them to and from the bytes that get stored. The generic
 * identifier is plain UUID text, while the Mac hardware model and machine identifier are compact
 * JSON objects sharing one envelope of format name and version. Reading is strict: whatever fails
 * a check gives none instead of a partly filled value.
 */
#include "Platform.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>

namespace {

// Stored in files: do not rename.
constexpr auto formatKey = "format";
constexpr auto versionKey = "version";
constexpr auto hardwareModelFormat = "halvern.mac-hardware-model";
constexpr auto macIdentifierFormat = "halvern.mac-machine-identifier";
constexpr auto modelIdentifierKey = "modelIdentifier";
constexpr auto chipIdentifierKey = "chipIdentifier";
constexpr int formatVersion = 1;

// Takes the fields by value, so the envelope is added to a copy. A field named like an envelope
// key would be overwritten.
QByteArray encode(const char* format, QJsonObject fields) {
    fields.insert(formatKey, format);
    fields.insert(versionKey, formatVersion);
    return QJsonDocument(fields).toJson(QJsonDocument::Compact);
}

std::optional<QJsonObject> decode(const QByteArray& data, const char* format) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
    QJsonObject object = document.object();
    // A missing key yields an undefined value, which equals neither constant, so absent and wrong
    // envelopes fail alike. The format name also keeps a hardware model from being read as a
    // machine identifier. Raising formatVersion would make data already stored unreadable.
    if (object.value(formatKey) != QJsonValue(format) ||
        object.value(versionKey) != QJsonValue(formatVersion)) {
        return std::nullopt;
    }
    return object;
}

}  // namespace

GenericMachineIdentifier::GenericMachineIdentifier() : m_uuid(QUuid::createUuid()) {}

std::optional<GenericMachineIdentifier> GenericMachineIdentifier::fromDataRepresentation(
    const QByteArray& data) {
    // Only the canonical text: 36 characters, no braces, nothing around it.
    if (data.size() != 36) return std::nullopt;
    const QUuid uuid = QUuid::fromString(QLatin1StringView(data));
    // Malformed text parses to the null UUID, so this one test refuses both bad text and the
    // all-zero UUID.
    if (uuid.isNull()) return std::nullopt;
    return GenericMachineIdentifier(uuid);
}

QByteArray GenericMachineIdentifier::dataRepresentation() const {
    return m_uuid.toByteArray(QUuid::WithoutBraces);
}

MacHardwareModel::MacHardwareModel(QString modelIdentifier)
    : m_modelIdentifier(std::move(modelIdentifier)) {}

std::optional<MacHardwareModel> MacHardwareModel::fromDataRepresentation(const QByteArray& data) {
    const auto object = decode(data, hardwareModelFormat);
    if (!object) return std::nullopt;
    const QJsonValue model = object->value(modelIdentifierKey);
    if (!model.isString() || model.toString().isEmpty()) return std::nullopt;
    return MacHardwareModel(model.toString());
}

QByteArray MacHardwareModel::dataRepresentation() const {
    return encode(hardwareModelFormat, {{modelIdentifierKey, m_modelIdentifier}});
}

MacMachineIdentifier::MacMachineIdentifier() {
    // Draws again on zero, because fromDataRepresentation refuses it and the stored identifier
    // could not be read back.
    do {
        m_chipIdentifier = QRandomGenerator::system()->generate64();
    } while (m_chipIdentifier == 0);
}

std::optional<MacMachineIdentifier> MacMachineIdentifier::fromDataRepresentation(
    const QByteArray& data) {
    const auto object = decode(data, macIdentifierFormat);
    if (!object) return std::nullopt;
    // A decimal string: JSON numbers lose 64-bit precision.
    const QJsonValue chip = object->value(chipIdentifierKey);
    if (!chip.isString()) return std::nullopt;
    bool ok = false;
    const uint64_t value = chip.toString().toULongLong(&ok, 10);
    // Printing the number back accepts one spelling per value: "007" parses as 7, prints as "7"
    // and is refused. Text above the 64-bit range, such as "18446744073709551616", already clears
    // ok.
    if (!ok || value == 0 || QString::number(value) != chip.toString()) return std::nullopt;
    return MacMachineIdentifier(value);
}

QByteArray MacMachineIdentifier::dataRepresentation() const {
    return encode(macIdentifierFormat, {{chipIdentifierKey, QString::number(m_chipIdentifier)}});
}
