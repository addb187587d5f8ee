// A deliberately wrong include, for the test of the layer check: a binding
// other than the portable one reaching into the arena's insides.
#include "store/platform/portable/arena/internal.h"
