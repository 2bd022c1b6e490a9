// How far a failure to open or write an aspect file reaches: one of the directory or its file
// system, which every later file would meet too and so stops the writing, or one file's own,
// which loses that file's lines only.
#pragma once

#include <sys/types.h>

#include "write/aspect_file.h"

/// True when `error`, met making or opening the name looked up as `lookup` (`file` nullptr) or
/// writing `file`, is a failure of the directory `directory_fd`, on device `directory_device`,
/// or of its file system.
bool stops_every_file(int error, int directory_fd, dev_t directory_device, const NameLookup& lookup,
                      const OpenAspectFile* file);
