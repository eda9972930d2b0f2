# Read by cpack once per generator. The module in the build folder is built
# for this machine's Python and librpm, which RPM-based hosts do not have;
# they get it from `rpmbuild -ta` of the source tarball instead.
if(CPACK_GENERATOR STREQUAL "RPM")
  set(CPACK_INSTALL_CMAKE_PROJECTS "${CPACK_PENBOX_RPM_PROJECTS}")
endif()
