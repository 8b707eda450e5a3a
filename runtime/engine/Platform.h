#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <cstdint>
#include <optional>

// Platform identities. Each saves itself as bytes (dataRepresentation) that the bundle keeps
// in a file, and is rebuilt from those bytes; bytes that are not one give none.

/// The identity of a generic (Linux) machine: a random UUID, the guest's SMBIOS system UUID.
/// Its bytes are the canonical UUID text.
class GenericMachineIdentifier {
public:
    /// A new, random identifier.
    GenericMachineIdentifier();
    static std::optional<GenericMachineIdentifier> fromDataRepresentation(const QByteArray& data);

    QByteArray dataRepresentation() const;
    const QUuid& uuid() const { return m_uuid; }

    friend bool operator==(const GenericMachineIdentifier&,
                           const GenericMachineIdentifier&) = default;

private:
    explicit GenericMachineIdentifier(const QUuid& uuid) : m_uuid(uuid) {}
    QUuid m_uuid;
};

/// The platform of a generic machine.
struct GenericPlatform {
    GenericMachineIdentifier machineIdentifier;

    friend bool operator==(const GenericPlatform&, const GenericPlatform&) = default;
};

/// A Mac hardware model, as a restore image describes it. Whether the host can run it is the
/// engine's answer (Engine::isSupported).
class MacHardwareModel {
public:
    explicit MacHardwareModel(QString modelIdentifier);
    static std::optional<MacHardwareModel> fromDataRepresentation(const QByteArray& data);

    QByteArray dataRepresentation() const;
    const QString& modelIdentifier() const { return m_modelIdentifier; }

    friend bool operator==(const MacHardwareModel&, const MacHardwareModel&) = default;

private:
    QString m_modelIdentifier;
};

/// The identity of a Mac machine: a 64-bit chip identifier, never zero.
class MacMachineIdentifier {
public:
    /// A new, random identifier.
    MacMachineIdentifier();
    static std::optional<MacMachineIdentifier> fromDataRepresentation(const QByteArray& data);

    QByteArray dataRepresentation() const;
    uint64_t chipIdentifier() const { return m_chipIdentifier; }

    friend bool operator==(const MacMachineIdentifier&, const MacMachineIdentifier&) = default;

private:
    explicit MacMachineIdentifier(uint64_t chip) : m_chipIdentifier(chip) {}
    uint64_t m_chipIdentifier;
};

/// A Mac machine's auxiliary storage file. Opening by URL checks nothing; creating one for a
/// hardware model is an engine operation (Engine::createMacAuxiliaryStorage).
struct MacAuxiliaryStorage {
    QUrl url;

    friend bool operator==(const MacAuxiliaryStorage&, const MacAuxiliaryStorage&) = default;
};

struct MacPlatform {
    MacHardwareModel hardwareModel;
    MacMachineIdentifier machineIdentifier;
    MacAuxiliaryStorage auxiliaryStorage;

    friend bool operator==(const MacPlatform&, const MacPlatform&) = default;
};
