/*
 * Gives the emulator's names for the architecture this program is compiled for and looks the
 * emulator up among the host's executables.
 */
#include "QemuEmulator.h"

#include <QStandardPaths>

QemuEmulator QemuEmulator::forHost() {
#if defined(__aarch64__)
    return {QStringLiteral("aarch64"), QStringLiteral("qemu-system-aarch64"),
            QStringLiteral("virt"), QStringLiteral("virt-7.2"), QStringLiteral("virtio-gpu-pci")};
#else
    return {QStringLiteral("x86_64"), QStringLiteral("qemu-system-x86_64"), QStringLiteral("q35"),
            QStringLiteral("pc-q35-7.2"), QStringLiteral("virtio-vga")};
#endif
}

std::optional<QString> QemuEmulator::findProgram(const QStringList& searchPaths) const {
    const QString path = QStandardPaths::findExecutable(programName, searchPaths);
    // findExecutable returns an empty string when nothing matches; callers see that as no value.
    if (path.isEmpty()) return std::nullopt;
    return path;
}
