# Read by cpack when it makes a package (CPACK_PROJECT_CONFIG_FILE).

# Without dpkg-shlibdeps cpack makes a package whose Depends field is empty, with no more than a
# line in its output to say so: a package that installs and then fails to start.
if(CPACK_GENERATOR STREQUAL "DEB")
  cmake_policy(SET CMP0109 NEW)  # a program is found only where it may be run
  find_program(TAVRIN_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(NOT TAVRIN_DPKG_SHLIBDEPS)
    message(FATAL_ERROR "dpkg-shlibdeps is missing (Debian: dpkg-dev): the package would have no Depends")
  endif()
endif()
