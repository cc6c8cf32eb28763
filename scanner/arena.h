#pragma once

#include <cstddef>

// Zero-filled memory for entries and list nodes that lives until the process ends. Aligned for
// any node. When no memory can be had, the run is marked short of memory and the reserve given
// back for this and what follows; nullptr only when even that is not enough.
void* RunAllocate(std::size_t size);
