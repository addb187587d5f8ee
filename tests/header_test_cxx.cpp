// The same check compiled as C++.
#include "header_test.c"  // NOLINT(bugprone-suspicious-include)
