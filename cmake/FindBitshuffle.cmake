# FindBitshuffle: bitshuffle's C library as the imported target
# bitshuffle::bitshuffle, for find_package(Bitshuffle).
#
# A standalone libbitshuffle where one is installed, else the copy inside
# Debian's HDF5 filter plugin (libh5bshuf: no SONAME, no headers and no
# pkg-config file; the program declares the few functions it calls), found
# in the library folders' hdf5/serial/plugins. Sets Bitshuffle_FOUND and
# Bitshuffle_LIBRARY.
find_library(Bitshuffle_LIBRARY NAMES bitshuffle h5bshuf
  PATH_SUFFIXES hdf5/serial/plugins ${CMAKE_LIBRARY_ARCHITECTURE}/hdf5/serial/plugins)
mark_as_advanced(Bitshuffle_LIBRARY)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Bitshuffle REQUIRED_VARS Bitshuffle_LIBRARY
  REASON_FAILURE_MESSAGE "run scripts/install-deps.sh")

if(Bitshuffle_FOUND AND NOT TARGET bitshuffle::bitshuffle)
  add_library(bitshuffle::bitshuffle UNKNOWN IMPORTED)
  set_target_properties(bitshuffle::bitshuffle PROPERTIES IMPORTED_LOCATION ${Bitshuffle_LIBRARY})
endif()
