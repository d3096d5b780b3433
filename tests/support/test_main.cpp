// The entry point of every test executable. A run in which every case was skipped (no display, say) ends with
// exit code 77, which kestrin_test (cmake/Kestrin.cmake) makes CTest report as skipped instead of passed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleMock(&argc, argv);
    int const status = RUN_ALL_TESTS();
    auto const& run = *::testing::UnitTest::GetInstance();
    if (status == 0 && run.successful_test_count() == 0 && run.skipped_test_count() > 0)
        return 77;
    return status;
}
