#include "scanner/rename_no_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "store/platform.h"

int RenameNoReplacePortable(int directory, const char* from, const char* to) {
  if (linkat(directory, from, directory, to, 0) == 0) {
    if (unlinkat(directory, from, 0) == 0) {
      return 0;
    }
    const int error = errno;
    (void)unlinkat(directory, to, 0);  // the second name goes again; the first never went
    return error;
  }
  const int error = errno;
  if (error != EPERM && error != EXDEV && error != EMLINK && error != ENOTSUP && error != EOPNOTSUPP) {
    return error;  // EEXIST among them: the new name is taken
  }
  // No hard links here. The new name is one nobody else uses; looking first leaves only the
  // moment between the look and the rename, for a name made up a moment ago.
  struct stat status {};
  if (fstatat(directory, to, &status, AT_SYMLINK_NOFOLLOW) == 0) {
    return EEXIST;
  }
  if (errno != ENOENT) {
    return errno;
  }
  return renameat(directory, from, directory, to) == 0 ? 0 : errno;
}

int RenameNoReplace(int directory, const char* from, const char* to) {
#if defined(KRELBY_PLATFORM_LINUX) && defined(RENAME_NOREPLACE)
  if (renameat2(directory, from, directory, to, RENAME_NOREPLACE) == 0) {
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS) {
    return errno;
  }
  // A file system that does not know the flag: the portable way.
#endif
  return RenameNoReplacePortable(directory, from, to);
}
