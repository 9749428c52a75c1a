# What `cmake --install` puts in place: the driver with its host libraries
# and the modules it loads at run time, the public headers, the zubpng
# command and its man page, the guides (share/doc/zubpng), pkg-config files
# (zubpng, and zubramn for the memory-image API) and a CMake package
# (find_package(zubpng) gives zubpng::zubpng, zubpng::duvoradn, ...).  The
# `uninstall` target removes it again.
include(CMakePackageConfigHelpers)

set(ZUBPNG_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zubpng)
set(ZUBPNG_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The driver looks for its modules beside itself, so everything shares one
# library folder.
set(ZUBPNG_EXPORTED zubpng duvoradn zublocn)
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
      list(APPEND ZUBPNG_EXPORTED ${t})   # hosts may link it (the RAM image API)
    elseif(type STREQUAL "MODULE_LIBRARY")
      list(APPEND ZUBPNG_LOADED_ONLY ${t})
    endif()
  endforeach()
endforeach()

install(TARGETS ${ZUBPNG_EXPORTED} EXPORT zubpngTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(ZUBPNG_LOADED_ONLY)
  install(TARGETS ${ZUBPNG_LOADED_ONLY} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()

install(DIRECTORY ${CMAKE_SOURCE_DIR}/include/zubpng/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zubpng FILES_MATCHING PATTERN "*.h")
install(FILES ${CMAKE_SOURCE_DIR}/host/duvoradn.h ${CMAKE_SOURCE_DIR}/host/zublocn.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zubpng)

if(TARGET zubpng_tool)
  install(TARGETS zubpng_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${CMAKE_SOURCE_DIR}/tools/zubpng.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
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

install(FILES ${CMAKE_SOURCE_DIR}/README.md
  ${CMAKE_SOURCE_DIR}/docs/host-guide.md ${CMAKE_SOURCE_DIR}/docs/tool-tour.md
  ${CMAKE_SOURCE_DIR}/docs/performance.md ${CMAKE_SOURCE_DIR}/docs/reliability.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

install(EXPORT zubpngTargets NAMESPACE zubpng:: DESTINATION ${ZUBPNG_CMAKE_DIR})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/zubpngConfig.cmake.in
  ${CMAKE_BINARY_DIR}/cmake/zubpngConfig.cmake INSTALL_DESTINATION ${ZUBPNG_CMAKE_DIR}
  PATH_VARS CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_BINDIR)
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
