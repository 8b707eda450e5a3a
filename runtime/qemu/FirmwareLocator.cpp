/*
 * Picks the UEFI firmware for a machine from JSON descriptors. find() first merges the directories
 * into one map keyed by file name, then hands each surviving path to suitableFirmware(), which
 * parses it and returns nothing at the first condition that fails. Directory order therefore
 * decides which file stands for a name, while the name alone decides which descriptor is tried
 * first. Nothing is cached: each search reads the files again.
 */
#include "FirmwareLocator.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QRegularExpression>

namespace {

bool contains(const QJsonArray& array, const QString& text) {
    return array.contains(QJsonValue(text));
}

bool targetsMachine(const QJsonArray& targets, const QString& architecture,
                    const QString& machineName) {
    for (const QJsonValue& target : targets) {
        const QJsonObject object = target.toObject();
        // Architecture and machine must match within the same target; a match spread over two
        // entries does not count.
        if (object.value("architecture").toString() != architecture) continue;
        for (const QJsonValue& pattern : object.value("machines").toArray()) {
            // The converted pattern is anchored at both ends: "pc-q35-*" matches "pc-q35-8.2",
            // while a plain "q35" matches only that exact name.
            const QRegularExpression glob(
                QRegularExpression::wildcardToRegularExpression(pattern.toString()));
            if (glob.match(machineName).hasMatch()) return true;
        }
    }
    return false;
}

std::optional<Firmware> suitableFirmware(const QString& path, const QString& architecture,
                                         const QString& machineName) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    // Malformed JSON yields an empty object, which the interface check below then rejects, so one
    // broken descriptor does not end the search.
    const QJsonObject descriptor = QJsonDocument::fromJson(file.readAll()).object();
    if (!contains(descriptor.value("interface-types").toArray(), "uefi")) return std::nullopt;

    const QJsonObject mapping = descriptor.value("mapping").toObject();
    if (mapping.value("device").toString() != "flash") return std::nullopt;
    // A mapping without a mode counts as split; only a mode that says otherwise is refused.
    if (mapping.contains("mode") && mapping.value("mode").toString() != "split") {
        return std::nullopt;
    }
    const QJsonObject executable = mapping.value("executable").toObject();
    const QJsonObject nvram = mapping.value("nvram-template").toObject();
    for (const QJsonObject& image : {executable, nvram}) {
        // An image that states no format is taken as raw.
        if (image.value("format").toString("raw") != "raw") return std::nullopt;
    }

    if (!targetsMachine(descriptor.value("targets").toArray(), architecture, machineName)) {
        return std::nullopt;
    }
    const QJsonArray features = descriptor.value("features").toArray();
    for (const char* unwanted : {"requires-smm", "secure-boot", "enrolled-keys"}) {
        if (contains(features, unwanted)) return std::nullopt;
    }

    const QFileInfo code(executable.value("filename").toString());
    const QFileInfo nvramTemplate(nvram.value("filename").toString());
    // A missing entry gives an empty file name, which is not absolute and fails here. The images
    // must exist now, since a descriptor may name files that are not installed.
    if (!code.isAbsolute() || !code.isFile() || !nvramTemplate.isAbsolute() ||
        !nvramTemplate.isFile() || nvramTemplate.size() <= 0) {
        return std::nullopt;
    }
    return Firmware{path, code.absoluteFilePath(), nvramTemplate.absoluteFilePath(),
                    uint64_t(nvramTemplate.size())};
}

}  // namespace

QStringList FirmwareLocator::defaultDirectories() {
    QString configHome = qEnvironmentVariable("XDG_CONFIG_HOME");
    // An empty variable is treated like an unset one.
    if (configHome.isEmpty()) configHome = QDir::homePath() + "/.config";
    return {QStringLiteral("/usr/share/qemu/firmware"), QStringLiteral("/etc/qemu/firmware"),
            configHome + "/qemu/firmware"};
}

std::optional<Firmware> FirmwareLocator::find(const QString& architecture,
                                              const QString& machineName) const {
    QMap<QString, QString> byName;  // sorted by file name, as the order of preference
    for (const QString& directory : m_directories) {
        const QFileInfoList entries =
            QDir(directory).entryInfoList({"*.json"}, QDir::Files | QDir::Readable);
        for (const QFileInfo& entry : entries) {
            // Hiding reaches only directories already read: an empty 50-a.json in the second
            // removes the first's, but a third directory can still add that name back.
            if (entry.size() == 0) {
                byName.remove(entry.fileName());
            } else {
                byName.insert(entry.fileName(), entry.absoluteFilePath());
            }
        }
    }
    // Names compare as text, so 100-a.json is tried before 20-b.json.
    for (const QString& path : byName) {
        if (auto firmware = suitableFirmware(path, architecture, machineName)) return firmware;
    }
    return std::nullopt;
}
