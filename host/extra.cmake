# Builds of the tag library that carry other version records, for the tests
# of the driver's host version check.  Each is the whole library (same code,
# same soname libduvoradn.so.1) in a folder of its own under out/duvver/, so a
# process started with LD_LIBRARY_PATH at that folder loads it in place of
# the normal build; only duvoradn_version.cpp is compiled differently.
if(NOT ZUBPNG_BUILD_TESTS)
  return()
endif()

set(DUV_VERSION_SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/duvoradn_version.cpp)
set(DUV_PARTS ${DUVORADN_SOURCES})
list(REMOVE_ITEM DUV_PARTS ${DUV_VERSION_SOURCE})
add_library(duvoradn_parts OBJECT ${DUV_PARTS})
target_include_directories(duvoradn_parts PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_options(duvoradn_parts PRIVATE ${ZUBPNG_LIB_FLAGS})

add_custom_target(duvoradn_versions)

# duv_version_build(<folder> <definition>...): the library with these
# definitions for its version record (see duvoradn_version.cpp).
function(duv_version_build folder)
  set(t duvoradn_ver_${folder})
  add_library(${t} SHARED $<TARGET_OBJECTS:duvoradn_parts> ${DUV_VERSION_SOURCE})
  target_include_directories(${t} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_options(${t} PRIVATE ${ZUBPNG_LIB_FLAGS})
  target_compile_definitions(${t} PRIVATE ${ARGN})
  set_target_properties(${t} PROPERTIES
    OUTPUT_NAME duvoradn
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/out/duvver/${folder})
  add_dependencies(duvoradn_versions ${t})
endfunction()

duv_version_build(v51179 DUV_FILE_VERSION="51.179.0.3")
duv_version_build(v52 DUV_FILE_VERSION="52.0")
duv_version_build(v50999 DUV_FILE_VERSION="50.999.2.1")
# Another language and code page, so the FileVersion query must be built
# from the translation.
duv_version_build(v5012 DUV_FILE_VERSION="50.12.0.4"
                  DUV_TRANSLATION=0x04e40407u DUV_STRING_TABLE="040704e4")
duv_version_build(v51 DUV_FILE_VERSION="51")
duv_version_build(norecord DUV_VERSION_RECORD=0)
duv_version_build(unreadable DUV_VERSION_RECORD=2)
duv_version_build(notranslation DUV_TRANSLATION_SIZE=-1)
duv_version_build(emptytranslation DUV_TRANSLATION_SIZE=0)
duv_version_build(otherpage DUV_TRANSLATION=0x04e40407u)
duv_version_build(nofileversion DUV_HAS_FILE_VERSION=0)
duv_version_build(emptyversion DUV_FILE_VERSION="")

# Whatever builds the library builds its test versions too, so the driver's
# tests find them without a target of their own to ask for.
add_dependencies(duvoradn duvoradn_versions)
