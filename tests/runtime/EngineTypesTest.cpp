/*
 * Checks the small value types that configurations are made of, without starting QEMU. Platform
 * identities must survive a trip through their stored bytes, and bytes that aren't in the exact
 * stored form must give no value instead of a guess. The limits are tested first with fixed
 * numbers and then as QemuEngine derives them from the host.
 */
#include "runtime/engine/Platform.h"
#include "runtime/engine/VirtualMachineConfiguration.h"
#include "runtime/qemu/QemuEngine.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

constexpr uint64_t MiB = uint64_t{1} << 20;
constexpr uint64_t GiB = uint64_t{1} << 30;

TEST(PlatformIdentity, EachKindRoundTripsThroughItsBytes) {
    const GenericMachineIdentifier generic;
    EXPECT_EQ(GenericMachineIdentifier::fromDataRepresentation(generic.dataRepresentation()),
              generic);
    // Fixes the stored form as the UUID's text without braces, so bundles written earlier stay
    // readable.
    EXPECT_EQ(generic.dataRepresentation(), generic.uuid().toByteArray(QUuid::WithoutBraces));
    EXPECT_NE(GenericMachineIdentifier(), generic) << "new identifiers are random";

    const MacHardwareModel model("VirtualMac2,1");
    EXPECT_EQ(MacHardwareModel::fromDataRepresentation(model.dataRepresentation()), model);

    const MacMachineIdentifier mac;
    EXPECT_NE(mac.chipIdentifier(), 0u);
    EXPECT_EQ(MacMachineIdentifier::fromDataRepresentation(mac.dataRepresentation()), mac);
}

TEST(PlatformIdentity, BadBytesGiveNone) {
    const QByteArray notGeneric[] = {
        "",
        "garbage",
        "{6f1c2b5e-0d7a-4a8e-9b7e-2f6d3c1a0b9e}",  // braces are not the canonical text
        "6f1c2b5e-0d7a-4a8e-9b7e-2f6d3c1a0b9e\n",  // nor is a trailing newline
        "zzzzzzzz-0d7a-4a8e-9b7e-2f6d3c1a0b9e",
        "00000000-0000-0000-0000-000000000000",
    };
    for (const QByteArray& bytes : notGeneric) {
        EXPECT_FALSE(GenericMachineIdentifier::fromDataRepresentation(bytes)) << bytes.constData();
    }

    // Beyond plain garbage, the rows show that a different version, another kind's format name, an
    // empty model and a number in place of a string are each refused.
    const QByteArray notModel[] = {
        "",
        "garbage",
        R"({"format":"halvern.mac-hardware-model","version":2,"modelIdentifier":"M"})",
        R"({"format":"halvern.mac-machine-identifier","version":1,"modelIdentifier":"M"})",
        R"({"format":"halvern.mac-hardware-model","version":1,"modelIdentifier":""})",
        R"({"format":"halvern.mac-hardware-model","version":1,"modelIdentifier":7})",
    };
    for (const QByteArray& bytes : notModel) {
        EXPECT_FALSE(MacHardwareModel::fromDataRepresentation(bytes)) << bytes.constData();
    }

    // The chip identifier must be a string of decimal digits in its shortest form: zero, trailing
    // letters, leading zeros as in "007" and a bare JSON number are refused. The last row is 2 to
    // the power of 64, one more than a uint64_t can hold, and must be refused, not wrapped to 0.
    const QByteArray notMacIdentifier[] = {
        "",
        R"({"format":"halvern.mac-machine-identifier","version":1,"chipIdentifier":"0"})",
        R"({"format":"halvern.mac-machine-identifier","version":1,"chipIdentifier":"12x"})",
        R"({"format":"halvern.mac-machine-identifier","version":1,"chipIdentifier":"007"})",
        R"({"format":"halvern.mac-machine-identifier","version":1,"chipIdentifier":12})",
        R"({"format":"halvern.mac-machine-identifier","version":1,)"
        R"("chipIdentifier":"18446744073709551616"})",
    };
    for (const QByteArray& bytes : notMacIdentifier) {
        EXPECT_FALSE(MacMachineIdentifier::fromDataRepresentation(bytes)) << bytes.constData();
    }
}

TEST(ConfigurationLimits, ClampLowerBoundFirstThenUpper) {
    const ConfigurationLimits limits{1, 4, 128 * MiB, 8 * GiB};
    // Both bounds belong to the range: 1 and 4 stay as they are, 0 becomes 1 and 5 becomes 4. The
    // largest int64_t checks that no arithmetic on the request overflows.
    const std::pair<int64_t, int64_t> cpus[] = {
        {0, 1}, {-3, 1}, {1, 1}, {3, 3}, {4, 4}, {5, 4}, {std::numeric_limits<int64_t>::max(), 4}};
    for (const auto& [requested, expected] : cpus) {
        EXPECT_EQ(limits.clampCPUCount(requested), expected) << requested;
    }
    const std::pair<uint64_t, uint64_t> memory[] = {
        {0, 128 * MiB},
        {128 * MiB - 1, 128 * MiB},
        {2 * GiB, 2 * GiB},
        {8 * GiB + 1, 8 * GiB},
        {std::numeric_limits<uint64_t>::max(), 8 * GiB}};
    for (const auto& [requested, expected] : memory) {
        EXPECT_EQ(limits.clampMemorySize(requested), expected) << requested;
    }
}

TEST(QemuEngineLimits, FromTheHost) {
    // The upper bounds are the host's own CPU count and memory, here 2 and 24 GiB, while the lower
    // bounds of 1 CPU and 128 MiB are fixed.
    EXPECT_EQ(QemuEngine::limitsFor({2, 24 * GiB}),
              (ConfigurationLimits{1, 2, 128 * MiB, 24 * GiB}));
    const HostResources host = HostResources::current();
    EXPECT_GE(host.usableCPUCount, 1);
    EXPECT_GT(host.physicalMemorySize, 128 * MiB);
    // Uses whatever machine runs the test, so it compares with the derived limits and not with
    // fixed numbers.
    EXPECT_EQ(QemuEngine().limits(), QemuEngine::limitsFor(host));
}

}  // namespace
