// Built into a test copy of krelby only: the walk commits each file before it looks at the next,
// so that tests can compare what the normal window gives with one file at a time.

#include "scanner/hash_lanes.h"

namespace {

struct OneFile {
  OneFile() { LimitWalkAhead(1); }
} oneFile;

}  // namespace
