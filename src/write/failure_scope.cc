#include "write/failure_scope.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

bool stops_every_file(int error, int directory_fd, dev_t directory_device, const NameLookup& lookup,
                      const OpenAspectFile* file) {
  // The file written, or the name opened or made, lies on the file system of the directory:
  // a link to a device, or to another file system, fails on its own.
  const bool on_directory_file_system =
      file != nullptr ? file->regular && file->id.device == directory_device
                      : !lookup.exists || lookup.id.device == directory_device;
  struct stat directory {};
  switch (error) {
    case ENOSPC:
    case EDQUOT:
    case EROFS:
      return on_directory_file_system;
    case ENOENT:  // a name to be made in a directory that was removed
      return file == nullptr && ::fstatat(directory_fd, ".", &directory, 0) == 0 &&
             directory.st_nlink == 0;
    case EACCES:
    case EPERM:  // a name to be made in a directory that cannot be written
      return file == nullptr && !lookup.exists &&
             ::faccessat(directory_fd, ".", W_OK | X_OK, AT_EACCESS) != 0;
    default:
      return false;
  }
}
