#pragma once

#include <climits>

// Progress travels as 64-bit counts while a progress bar works on ints: a
// range that does not fit is shown with it and every value divided by the
// smallest factor that makes it fit.
inline long long ProgressScaleFor(long long range)
{
    if (range <= INT_MAX)
        return 1;
    return range / INT_MAX + (range % INT_MAX != 0 ? 1 : 0);
}
