// MulDiv: scaling by a fraction without losing the product to 32 bits.
#include <win/base.h>

#include <climits>

extern "C" QB_API int MulDiv(int nNumber, int nNumerator, int nDenominator) {
    if (nDenominator == 0) return -1;
    long long product = static_cast<long long>(nNumber) * nNumerator;
    long long denominator = nDenominator;
    if (denominator < 0) {
        product = -product;
        denominator = -denominator;
    }
    // Rounded to the nearest, halves away from zero.
    const long long half = denominator / 2;
    const long long result = product >= 0 ? (product + half) / denominator : -((-product + half) / denominator);
    if (result > INT_MAX || result < INT_MIN) return -1;
    return static_cast<int>(result);
}
