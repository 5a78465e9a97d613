// GoogleTest's main, plus the report of every updater run a failed test made.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "UpdaterRuns.h"

int main(int argc, char **argv) {
    ::testing::InitGoogleMock(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new UpdaterRunReporter);
    return RUN_ALL_TESTS();
}
