// The drive steps on Windows (under Wine), which leave out a step that
// would change nothing: selecting another drive still makes it current,
// selecting the current one keeps its directory, and a folder made current
// again after another drive was selected is current again.
#include <string>

#include <gtest/gtest.h>

#include "fixture.h"
#include "paths.h"
#include "platform.h"

namespace {

std::string CurrentDir()
{
    char buf[kPathSize];
    return PlatformDriveDir(0, buf, sizeof buf) ? buf : "<too long>";
}

TEST(DriveStepsOnWindows, EachStepLeavesWhatTheSystemsOwnWould)
{
    std::string start = CurrentDir();
    std::string dir = ScratchFolder("a");
    int drive = PlatformDriveOf(dir.c_str());
    int other = drive == 3 ? 26 : 3;  // C: or Z:, both there under Wine
    ASSERT_EQ(0, PlatformChangeDir(dir.c_str()));
    ASSERT_EQ(0, PlatformSelectDrive(drive));
    EXPECT_EQ(dir, CurrentDir()) << "the current drive selected again";

    ASSERT_EQ(0, PlatformSelectDrive(other));
    EXPECT_EQ(other, PlatformDriveOf(CurrentDir().c_str())) << CurrentDir();
    ASSERT_EQ(0, PlatformSelectDrive(drive));
    EXPECT_EQ(drive, PlatformDriveOf(CurrentDir().c_str())) << CurrentDir();
    ASSERT_EQ(0, PlatformChangeDir(dir.c_str()));
    EXPECT_EQ(dir, CurrentDir()) << "the folder made current again after another drive";
    ASSERT_EQ(0, PlatformChangeDir(dir.c_str() + kDrivePrefixLen));
    EXPECT_EQ(dir, CurrentDir()) << "the same folder without its drive";
    PlatformChangeDir(start.c_str());
}

}  // namespace
