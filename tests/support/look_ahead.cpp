// Built into a test copy of krelby only: the helpers start with the walk, and the walk and the
// lanes wait for everything they take ahead (listings, statuses, opened files and first pieces),
// however small and warm the tree, so that tests see the look-ahead change nothing.

#include "scanner/helpers.h"

namespace {

struct LookAhead {
  LookAhead() { ForceLookAhead(); }
} lookAhead;

}  // namespace
