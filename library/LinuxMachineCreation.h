#pragma once

#include "DisplayResolution.h"
#include "GuestOS.h"
#include "VMListing.h"

#include <QString>

#include <cstdint>
#include <vector>

class VMLibrary;

/// The starting values of a new machine that do not depend on how it is created (sheet or
/// command line).
namespace machine_defaults {

inline constexpr int64_t diskGB = 64;
/// The disk size a macOS machine needs at least.
inline constexpr int64_t minimumMacOSDiskGB = 128;
inline constexpr int64_t preferredCPUCount = 4;
inline constexpr int64_t preferredMemoryGB = 16;

/// "Linux VM" or "macOS VM": the name of a machine whose name was left empty.
QString name(GuestOS guestOS);
/// Full HD (1080p), the preset of that size.
DisplayResolution resolution();
/// The engine's maximum, at most preferredCPUCount.
int64_t cpuCount(int64_t maximumAllowedCPUCount);
/// The largest of the offered memory sizes (preferredMemoryGB when none is offered), at most
/// preferredMemoryGB.
int64_t memoryGB(const std::vector<int64_t>& memoryGBChoices);

}  // namespace machine_defaults

/// What a new Linux machine is made of. name is stored as given: trim it and substitute
/// machine_defaults::name before.
struct LinuxMachineRequest {
    QString name;
    int64_t cpuCount = 0;
    uint64_t memorySizeInBytes = 0;
    uint64_t diskSizeInBytes = 0;
    DisplayResolution resolution;
    bool dynamicResolution = false;
    /// The installer ISO, attached until the guest is installed.
    QString installerMediaPath;
};

/// Writes a new Linux machine into the library: a fresh bundle folder for the name, its sparse
/// disk image, and its settings with the installer attached, recorded as chosen here
/// (local_choices); then reloads the library.
/// Throws Error on the first step that fails, leaving on disk what was made before it (the
/// folder's name is then taken, so a new attempt gets the next numbered folder) and without
/// reloading. Main thread; blocks for the file work.
VMListing createLinuxMachine(VMLibrary& library, const LinuxMachineRequest& request);
