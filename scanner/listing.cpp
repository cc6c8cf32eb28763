/*
 * Reads a directory whole through a duplicate of the caller's descriptor, packing every name but
 * "." and ".." into a Listing.
 */
#include "scanner/listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "store/handles.h"

namespace {

bool IsDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

}  // namespace

bool ReadListing(int fd, Listing& listing) {
  // A duplicate is read because the stream takes over the descriptor it is opened on, and the
  // caller's descriptor must stay open.
  const int streamFd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  DIR* stream = streamFd >= 0 ? fdopendir(streamFd) : nullptr;
  if (stream == nullptr) {
    if (streamFd >= 0) {
      (void)close(streamFd);
    }
    return false;
  }
  const DirHandle owner(stream);
  while (const dirent* item = readdir(stream)) {
    const char* name = item->d_name;
    if (IsDotOrDotDot(name)) {
      continue;  // by name: streams need not yield them first
    }
    // Each start is the offset before the name is appended, and the NUL is copied with it: "a"
    // then "bc" give starts 0, 2 and names "a\0bc\0".
    listing.starts.push_back(listing.names.size());
    listing.names.insert(listing.names.end(), name, name + std::strlen(name) + 1);
#ifdef DT_UNKNOWN
    listing.types.push_back(item->d_type);
#else
    listing.types.push_back(0);
#endif
  }
  return true;
}
