// MulDiv: the 64-bit product, rounding to the nearest, and its failures.
#include <win/base.h>

#include <gtest/gtest.h>

#include <climits>

namespace {

TEST(MulDiv, RoundsTheWideProductToTheNearestAndFailsWhatDoesNotFit) {
    struct Case {
        int number, numerator, denominator, result;
    };
    const Case cases[] = {
        {640, 150, 480, 200},   {480, 150, 640, 113},         // 112.5 rounds up
        {100, 150, 151, 99},    {2, 150, 1000, 0},            // 0.3 rounds down to 0
        {-3, 1, 2, -2},         {3, 1, -2, -2},               // halves away from zero, whatever the sign
        {-3, -1, 2, 2},         {INT_MAX, INT_MAX, INT_MAX, INT_MAX},  // the product needs 64 bits
        {INT_MAX, 2, 1, -1},    {7, 5, 0, -1},                // too large; no denominator
    };
    for (const Case& c : cases)
        EXPECT_EQ(MulDiv(c.number, c.numerator, c.denominator), c.result)
            << c.number << " * " << c.numerator << " / " << c.denominator;
}

}  // namespace
