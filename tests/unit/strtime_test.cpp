// The time-stamp text used in spy file names.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <regex>
#include <string>
#include <thread>

#include "util/util.h"

namespace {

// Checks the text of strtime_fns for its shape, its match with strftime on local time, and its
// reuse of one static buffer. The clock may tick between two calls, so texts are compared only
// when the time read before and after is the same second, with up to five attempts. This function
// builds the reference text, or an empty one when localtime fails.
std::string Expected(std::time_t when)
{
    char text[64];
    const std::tm* local = std::localtime(&when);
    if (local == nullptr) return "";
    std::strftime(text, sizeof(text), "%a_%b_%d_%Hh%Mmin%Ssec_%Y", local);
    return text;
}

TEST(TimeStampText, HasTheFileNameShape)
{
    const char* text = strtime_fns();
    ASSERT_NE(text, nullptr);
    // For example, Sun_Jan_01_ takes 11 characters, 00h00min00sec_ takes 14 and the year 4.
    EXPECT_EQ(std::strlen(text), 29u) << text;
    // Second 60 is allowed because the C library's tm_sec may hold a leap second.
    const std::regex shape(
        "(Sun|Mon|Tue|Wed|Thu|Fri|Sat)_(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)_"
        "(0[1-9]|[12][0-9]|3[01])_([01][0-9]|2[0-3])h[0-5][0-9]min([0-5][0-9]|60)sec_[0-9]{4}");
    EXPECT_TRUE(std::regex_match(text, shape)) << text;
}

// Midnight cannot be forced without faking the clock; matching strftime on the
// same second covers the hour field, 00 included.
TEST(TimeStampText, IsTheCurrentLocalTime)
{
    for (int attempt = 0; attempt < 5; attempt++) {
        std::time_t before = std::time(nullptr);
        const char* text = strtime_fns();
        std::time_t after = std::time(nullptr);
        if (before != after) continue;  // the second changed under us
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::string(text), Expected(before));
        return;
    }
    FAIL() << "the clock never held still for one call";
}

TEST(TimeStampText, SameSecondSameTextInOneStaticBuffer)
{
    for (int attempt = 0; attempt < 5; attempt++) {
        std::time_t before = std::time(nullptr);
        char* first = strtime_fns();
        ASSERT_NE(first, nullptr);
        // Copied now, as the second call writes into the buffer that first points to.
        std::string firsttext = first;
        char* second = strtime_fns();
        std::time_t after = std::time(nullptr);
        // Holds whether or not the second changed, so it comes before the retry.
        EXPECT_EQ(first, second);
        if (before != after) continue;
        EXPECT_EQ(firsttext, std::string(second));
        return;
    }
    FAIL() << "the clock never held still for two calls";
}

TEST(TimeStampText, KeptPointerSeesTheNextCallsText)
{
    char* kept = strtime_fns();
    ASSERT_NE(kept, nullptr);
    std::string old = kept;

    // Bounded: the second changes within about one second.
    std::time_t start = std::time(nullptr);
    // At least 300 sleeps of 10 ms, about 3 s, if the second never changes.
    for (int i = 0; i < 300 && std::time(nullptr) == start; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(std::time(nullptr), start);

    char* next = strtime_fns();
    EXPECT_EQ(next, kept);
    EXPECT_NE(std::string(kept), old);
}

}  // namespace
