# The `uninstall` target: removes every file the last `cmake --install` of
# this build placed, as install_manifest.txt lists them (under $DESTDIR when
# set, as for the install: the manifest holds the paths without it), and
# then the folders of our own it leaves empty.  Nothing else is touched.
#   cmake -DMANIFEST=<build>/install_manifest.txt -P uninstall.cmake
if(NOT DEFINED MANIFEST OR NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "Nothing to uninstall: no ${MANIFEST} (run cmake --install first)")
endif()

file(STRINGS "${MANIFEST}" installed)
set(folders)
foreach(file IN LISTS installed)
  set(path "$ENV{DESTDIR}${file}")
  if(IS_SYMLINK "${path}" OR EXISTS "${path}")
    if(IS_DIRECTORY "${path}" AND NOT IS_SYMLINK "${path}")
      message(STATUS "Left alone (a folder): ${path}")
      continue()
    endif()
    file(REMOVE "${path}")
    if(IS_SYMLINK "${path}" OR EXISTS "${path}")
      message(FATAL_ERROR "Could not remove ${path}")
    endif()
    message(STATUS "Removed: ${path}")
    get_filename_component(folder "${path}" DIRECTORY)
    list(APPEND folders "${folder}")
  else()
    message(STATUS "Already gone: ${path}")
  endif()
endforeach()

# include/zubpng, lib/cmake/zubpng, share/doc/zubpng: ours alone, so an
# empty one goes too.  Shared folders (lib, bin, share/man/man1) stay.
list(REMOVE_DUPLICATES folders)
foreach(folder IN LISTS folders)
  get_filename_component(name "${folder}" NAME)
  if(name STREQUAL "zubpng" AND IS_DIRECTORY "${folder}")
    file(GLOB left "${folder}/*")
    if(NOT left)
      file(REMOVE_RECURSE "${folder}")
      message(STATUS "Removed: ${folder}")
    endif()
  endif()
endforeach()
