// A deliberately wrong include, for the test of the layer check: the store
// reaching up into the handle operations.
#include "store/zones.h"
#include "handles/lock.h"
