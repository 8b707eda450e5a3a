#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

/// A UEFI firmware for flash: read-only code and the template of its variable store.
struct Firmware {
    QString descriptorPath;
    QString executablePath;
    QString nvramTemplatePath;
    /// The template's size: a variable store of another size does not fit the firmware.
    uint64_t nvramTemplateSize = 0;

    friend bool operator==(const Firmware&, const Firmware&) = default;
};

/// Finds firmware through QEMU's firmware descriptors (JSON files). Descriptors are read from
/// the directories in order, a later directory's file replacing an earlier one of the same
/// name (an empty file hides it); then they are tried in file-name order and the first that
/// suits wins: UEFI on flash, split into code and variable template, raw, for the
/// architecture and machine, without Secure Boot or SMM (the machine enables neither).
class FirmwareLocator {
public:
    /// /usr/share/qemu/firmware, /etc/qemu/firmware, then $XDG_CONFIG_HOME/qemu/firmware.
    static QStringList defaultDirectories();

    explicit FirmwareLocator(QStringList directories = defaultDirectories())
        : m_directories(std::move(directories)) {}

    std::optional<Firmware> find(const QString& architecture, const QString& machineName) const;

private:
    QStringList m_directories;
};
