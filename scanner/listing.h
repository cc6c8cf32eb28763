#pragma once

// A directory's names, read whole, in the order the system gave them. The walk reads each
// directory it enters this way, or takes the listing a helper read ahead of it.

#include <cstddef>
#include <vector>

struct Listing {
  std::vector<char> names;  // NUL-terminated, back to back
  std::vector<std::size_t> starts;
  std::vector<unsigned char> types;  // d_type where the system gives it, else DT_UNKNOWN (0)

  std::size_t Count() const { return starts.size(); }
  const char* Name(std::size_t i) const { return names.data() + starts[i]; }
};

// Reads every name of the directory open at `fd` but "." and ".."; the descriptor stays open and
// usable. False when the directory cannot be read.
bool ReadListing(int fd, Listing& listing);
