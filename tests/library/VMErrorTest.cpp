/*
 * Compares the sentences that the VMError factories give with fixed texts, then checks that an
 * error thrown as VMError and caught as Error keeps its sentence. The texts are shown to users, so
 * a change of wording has to be made here as well.
 */
#include "library/VMError.h"

#include <gtest/gtest.h>

TEST(VMErrorTest, MessagesAreTheFixedSentences) {
    struct Case {
        VMError error;
        const char* message;
    };
    // An empty detail leaves the sentence ending in a colon and a space, and
    // installerMediaMissing() names a path only when it is given one.
    const Case cases[] = {
        {VMError::missingBundleFile("HardwareModel"),
         "The virtual machine is missing a required file: HardwareModel."},
        {VMError::configurationInvalid("too many CPUs"),
         "The virtual machine configuration is invalid: too many CPUs"},
        {VMError::configurationInvalid(""), "The virtual machine configuration is invalid: "},
        {VMError::diskCreationFailed(), "Failed to create the virtual machine's disk image."},
        {VMError::installerMediaMissing(), "The installer media could not be found."},
        {VMError::installerMediaMissing("/home/u/Downloads/debian 12.iso"),
         "The installer media “/home/u/Downloads/debian 12.iso” could not be found."},
        {VMError::unsupportedHardwareModel(),
         "This computer can't run the selected macOS configuration."},
    };
    for (const Case& c : cases) {
        // Some expected texts hold curly quotes, hence fromUtf8().
        EXPECT_EQ(c.error.localizedDescription(), QString::fromUtf8(c.message));
        EXPECT_STREQ(c.error.what(), c.message);
        EXPECT_EQ(c.error.domain(), VMError::errorDomain);
        EXPECT_EQ(c.error.code(), int(c.error.kind()));
    }
}

TEST(VMErrorTest, CaughtAsErrorKeepsItsSentence) {
    try {
        throw VMError::installerMediaMissing();
    } catch (const Error& error) {
        EXPECT_EQ(error.localizedDescription(), "The installer media could not be found.");
        EXPECT_EQ(error.underlying(), nullptr);
    }
}
