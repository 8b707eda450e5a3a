#include "LinuxMachineCreation.h"

#include "LocalChoices.h"
#include "VMLibrary.h"

#include <algorithm>

namespace machine_defaults {

QString name(GuestOS guestOS) {
    switch (guestOS) {
        case GuestOS::linux:
            return QStringLiteral("Linux VM");
        case GuestOS::macOS:
            return QStringLiteral("macOS VM");
    }
    return QStringLiteral("Linux VM");
}

DisplayResolution resolution() { return DisplayResolution::matching(1920, 1080, 80); }

int64_t cpuCount(int64_t maximumAllowedCPUCount) {
    return std::min(maximumAllowedCPUCount, preferredCPUCount);
}

int64_t memoryGB(const std::vector<int64_t>& memoryGBChoices) {
    // Takes the last entry as the largest, so the choices must be in ascending order. {4, 8} gives
    // 8, {8, 16, 32} gives 16.
    const int64_t largest = memoryGBChoices.empty() ? preferredMemoryGB : memoryGBChoices.back();
    return std::min(largest, preferredMemoryGB);
}

}  // namespace machine_defaults

VMListing createLinuxMachine(VMLibrary& library, const LinuxMachineRequest& request) {
    VMMetadata metadata;
    metadata.name = request.name;
    metadata.guestOS = GuestOS::linux;
    metadata.cpuCount = request.cpuCount;
    metadata.memorySizeInBytes = request.memorySizeInBytes;
    metadata.displayWidthInPixels = request.resolution.widthInPixels;
    metadata.displayHeightInPixels = request.resolution.heightInPixels;
    metadata.pixelsPerInch = request.resolution.pixelsPerInch;
    metadata.needsInstall = true;
    metadata.installerMediaPath = request.installerMediaPath;
    metadata.dynamicResolution = request.dynamicResolution;
    const VMBundle bundle = library.createBundle(request.name, [&](const VMBundle& draft) {
        draft.createDiskImage(request.diskSizeInBytes);
        draft.writeMetadata(metadata);
        // The ISO was picked for this machine; the draft folder becomes the bundle, and its
        // records with it. A record that can't be kept fails the creation: the machine would
        // not start from its installer.
        local_choices::chooseInstaller(draft.url, request.installerMediaPath);
    });

    library.reload();
    return library.listing(bundle.url).value_or(VMListing{bundle, metadata});
}
