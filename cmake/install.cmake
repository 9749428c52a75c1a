# What `cmake --install` puts in place: the driver with its host libraries
# and the modules it loads at run time (folders below), the public headers,
# the zubpng command with its man page and shell completion, the guides,
# licence, NEWS and examples (share/doc/zubpng), pkg-config files (zubpng,
# and zubramn for the memory-image API) and a CMake package
# (find_package(zubpng) gives zubpng::zubpng, zubpng::duvoradn, ...).  The
# `uninstall` target removes it again.
include(CMakePackageConfigHelpers)

set(ZUBPNG_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zubpng)
set(ZUBPNG_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Two folders.  The driver and the stand-ins for the host's own libraries
# (libduvoradn, libzublocn) go to a private folder, lib/zubpng: a real host
# ships libraries of those names, and ours must never take their place in
# the system's library folder.  The modules hosts link themselves
# (libzubramn, libzubinet) go to the library folder, with versioned sonames
# and no run path; the driver finds them through its own run path (its
# folder's parent) or the system's.
set(ZUBPNG_PRIVATE_LIBDIR ${CMAKE_INSTALL_LIBDIR}/zubpng)
set(ZUBPNG_PUBLIC)
set(ZUBPNG_LOADED_ONLY)
get_property(ZUBPNG_MODULE_SUBDIRS DIRECTORY ${CMAKE_SOURCE_DIR}/modules PROPERTY SUBDIRECTORIES)
foreach(dir ${ZUBPNG_MODULE_SUBDIRS})
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    get_target_property(excluded ${t} EXCLUDE_FROM_ALL)
    if(excluded)
      continue()
    endif()
    if(type STREQUAL "SHARED_LIBRARY")
      list(APPEND ZUBPNG_PUBLIC ${t})   # hosts may link it (the RAM image API)
    elseif(type STREQUAL "MODULE_LIBRARY")
      list(APPEND ZUBPNG_LOADED_ONLY ${t})
    endif()
  endforeach()
endforeach()

# Run paths, as installed (the build uses the same ones): each private
# library looks beside itself, the driver also in the library folder above;
# the public ones carry none.  Only $ORIGIN-relative elements, so a tree
# moved elsewhere keeps working and nothing points at the build.
file(RELATIVE_PATH ZUBPNG_BIN_TO_PRIVATE /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${ZUBPNG_PRIVATE_LIBDIR})
file(RELATIVE_PATH ZUBPNG_BIN_TO_LIBDIR /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CMAKE_INSTALL_LIBDIR})
set_target_properties(zubpng PROPERTIES INSTALL_RPATH "$ORIGIN;$ORIGIN/..")
set_target_properties(duvoradn zublocn ${ZUBPNG_LOADED_ONLY} PROPERTIES INSTALL_RPATH "$ORIGIN")
if(ZUBPNG_PUBLIC)
  set_target_properties(${ZUBPNG_PUBLIC} PROPERTIES INSTALL_RPATH "")
endif()
if(TARGET zubpng_tool)
  set_target_properties(zubpng_tool PROPERTIES INSTALL_RPATH
    "$ORIGIN;$ORIGIN/${ZUBPNG_BIN_TO_PRIVATE};$ORIGIN/${ZUBPNG_BIN_TO_LIBDIR}")
endif()

install(TARGETS zubpng duvoradn zublocn EXPORT zubpngTargets
  LIBRARY DESTINATION ${ZUBPNG_PRIVATE_LIBDIR}
  ARCHIVE DESTINATION ${ZUBPNG_PRIVATE_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(ZUBPNG_PUBLIC)
  install(TARGETS ${ZUBPNG_PUBLIC} EXPORT zubpngTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endif()
if(ZUBPNG_LOADED_ONLY)
  install(TARGETS ${ZUBPNG_LOADED_ONLY} LIBRARY DESTINATION ${ZUBPNG_PRIVATE_LIBDIR})
endif()

install(DIRECTORY ${CMAKE_SOURCE_DIR}/include/zubpng/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zubpng FILES_MATCHING PATTERN "*.h")
install(FILES ${CMAKE_SOURCE_DIR}/host/duvoradn.h ${CMAKE_SOURCE_DIR}/host/zublocn.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zubpng)

if(TARGET zubpng_tool)
  install(TARGETS zubpng_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${CMAKE_SOURCE_DIR}/tools/zubpng.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  # Shell completion, where bash-completion and zsh look for it.
  install(FILES ${CMAKE_BINARY_DIR}/completion/zubpng.bash
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME zubpng)
  install(FILES ${CMAKE_BINARY_DIR}/completion/_zubpng
    DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
endif()

# pkg-config: the prefix is found from the .pc file's own place, so a tree
# installed with `cmake --install --prefix` elsewhere still works.
file(RELATIVE_PATH ZUBPNG_PC_TO_PREFIX /prefix/${ZUBPNG_PKGCONFIG_DIR} /prefix)
string(REGEX REPLACE "/$" "" ZUBPNG_PC_TO_PREFIX "${ZUBPNG_PC_TO_PREFIX}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/zubpng.pc.in ${CMAKE_BINARY_DIR}/cmake/zubpng.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/cmake/zubpng.pc DESTINATION ${ZUBPNG_PKGCONFIG_DIR})
if(TARGET zubramn)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/zubramn.pc.in ${CMAKE_BINARY_DIR}/cmake/zubramn.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/cmake/zubramn.pc DESTINATION ${ZUBPNG_PKGCONFIG_DIR})
endif()

file(GLOB ZUBPNG_DOCS ${CMAKE_SOURCE_DIR}/docs/*.md)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/NEWS ${CMAKE_SOURCE_DIR}/LICENSE
  ${ZUBPNG_DOCS} DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The example host, to build from the installed copy against the install.
install(FILES ${CMAKE_SOURCE_DIR}/examples/CMakeLists.txt ${CMAKE_SOURCE_DIR}/examples/README.md
  ${CMAKE_SOURCE_DIR}/examples/example.c DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/images DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(PROGRAMS ${CMAKE_SOURCE_DIR}/examples/batch/zubpng_dask.py DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/batch)

install(EXPORT zubpngTargets NAMESPACE zubpng:: DESTINATION ${ZUBPNG_CMAKE_DIR})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/zubpngConfig.cmake.in
  ${CMAKE_BINARY_DIR}/cmake/zubpngConfig.cmake INSTALL_DESTINATION ${ZUBPNG_CMAKE_DIR}
  PATH_VARS CMAKE_INSTALL_LIBDIR ZUBPNG_PRIVATE_LIBDIR CMAKE_INSTALL_BINDIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/cmake/zubpngConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/cmake/zubpngConfig.cmake ${CMAKE_BINARY_DIR}/cmake/zubpngConfigVersion.cmake
  DESTINATION ${ZUBPNG_CMAKE_DIR})

if(NOT TARGET uninstall)
  add_custom_target(uninstall
    COMMAND ${CMAKE_COMMAND} -DMANIFEST=${CMAKE_BINARY_DIR}/install_manifest.txt
            -P ${CMAKE_SOURCE_DIR}/cmake/uninstall.cmake
    COMMENT "Removing the files install_manifest.txt lists"
    VERBATIM)
endif()
