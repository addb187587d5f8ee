// A deliberately wrong include, for the test of the layer check: the store
// reaching up into the handle operations.
#include "handles/lock.h"
#include "store/zones.h"
