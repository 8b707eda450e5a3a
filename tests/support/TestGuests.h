#pragma once

// Guests for tests against real QEMU, built by the tests from Debian packages (grub-mkrescue
// with grub-efi-amd64-bin, xorriso, mtools); never downloaded. Each is an EFI-bootable ISO.

#include <QString>

#include <optional>

namespace test_guests {

/// Why guests cannot be built or run here (a missing tool, emulator or firmware), or none.
std::optional<QString> unavailableReason();

/// Boots and powers the machine off at once (GRUB's halt).
QString haltingISO();
/// Reboots the machine at once (GRUB's reboot), for ever.
QString rebootingISO();
/// Waits in a GRUB menu for ever and ignores the ACPI power button. Three entries; Down moves
/// the highlight, Return on the first or second powers off.
QString menuISO();
/// The entry texts of menuISO(), top to bottom.
inline constexpr const char* menuEntries[] = {"Halvern test guest: first entry",
                                              "Halvern test guest: second entry",
                                              "Halvern test guest: third entry"};

/// An EFI ISO whose GRUB runs grubConfiguration, written to outputPath. Throws
/// std::runtime_error with grub-mkrescue's output when it fails.
void buildGrubISO(const QString& grubConfiguration, const QString& outputPath);

}  // namespace test_guests
