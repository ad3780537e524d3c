// The flag the build records beside the image must follow the image itself:
// a build that took its placeholder for real firmware would send the filler
// to a real scanner and say nothing about it.
#include "app/AppText.h"
#include "firmware/FirmwareImage.h"
#include "support/PlaceholderBuild.h"

#include <gtest/gtest.h>

namespace {

TEST(PlaceholderFlag, TheRecordedFlagAndTheNoticeFollowTheCarriedImage)
{
    EXPECT_EQ(g_firmwareIsPlaceholder, testing_support::CarriesPlaceholderImage());
    EXPECT_EQ(PlaceholderNotice(), testing_support::ExpectedPlaceholderNotice(ApplicationName()));
}

}  // namespace
