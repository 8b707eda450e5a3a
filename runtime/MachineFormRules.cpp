/*
 * Turns the engine's limits into the CPU and memory values on offer, checks a chosen value against
 * them, and tidies names. hostChoices gathers limits and lists into one HostChoices, which the two
 * allows functions then take. The lists are narrower than the checks: with a limit of 8 CPUs, 3 is
 * not listed but is allowed.
 */
#include "MachineFormRules.h"

#include "library/VMMetadata.h"

#include <QTextBoundaryFinder>
#include <QThread>

#include <algorithm>

namespace machine_form {

HostChoices hostChoices(const ConfigurationLimits& limits) {
    HostChoices choices;
    choices.hostCPULimit = std::min<int64_t>(limits.maximumCPUCount, QThread::idealThreadCount());
    choices.cpuCountChoices = cpuCountChoices(choices.hostCPULimit);
    choices.memoryGBChoices = memoryGBChoices(limits.maximumMemorySize);
    choices.hostMemoryGBLimit = int64_t(limits.maximumMemorySize / bytesPerGB);
    return choices;
}

bool allowsCPUCount(const HostChoices& host, int64_t count, std::optional<int64_t> current) {
    // An empty optional equals no number, so without a current count the range alone decides.
    return (count >= 1 && count <= host.hostCPULimit) || count == current;
}

bool allowsMemoryGB(const HostChoices& host, int64_t gb, std::optional<int64_t> currentGB) {
    return (gb >= 1 && gb <= host.hostMemoryGBLimit) || gb == currentGB;
}

int64_t memoryGB(uint64_t memorySizeInBytes) {
    // Raising the size to one GB first keeps the result at least 1. The division drops the
    // remainder, so 2.5 GB gives 2.
    return int64_t(std::max(memorySizeInBytes, bytesPerGB) / bytesPerGB);
}

std::vector<int64_t> cpuCountChoices(int64_t limit) {
    std::vector<int64_t> choices{1};
    for (int64_t n = 2; n <= limit; n += 2) choices.push_back(n);
    return choices;
}

std::vector<int64_t> memoryGBChoices(uint64_t maximumMemoryBytes) {
    std::vector<int64_t> choices;
    for (int64_t gb : {1, 2, 4, 8, 16, 32, 64, 128}) {
        if (uint64_t(gb) * bytesPerGB <= maximumMemoryBytes) choices.push_back(gb);
    }
    return choices;
}

std::vector<int64_t> choicesIncluding(std::vector<int64_t> choices, int64_t current) {
    choices.push_back(current);
    std::sort(choices.begin(), choices.end());
    choices.erase(std::unique(choices.begin(), choices.end()), choices.end());
    return choices;
}

std::vector<DisplayResolution> resolutionChoices(const DisplayResolution& current) {
    std::vector<DisplayResolution> choices = DisplayResolution::presets();
    if (std::find(choices.begin(), choices.end(), current) == choices.end())
        choices.push_back(current);
    return choices;
}

QString cappedName(const QString& text) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (finder.toNextBoundary() != -1) {
        // The finder starts at 0, so the 40th boundary it meets is the end of the 40th cluster,
        // and the cut never splits a combined character.
        if (++count == nameCharacterLimit) return text.left(finder.position());
    }
    return text;
}

QString effectiveName(const QString& typed, const QString& fallback) {
    const QString trimmed = typed.trimmed();
    return trimmed.isEmpty() ? fallback : trimmed;
}

}  // namespace machine_form
