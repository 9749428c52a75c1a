# The fuzz targets and what each links.  Used by fuzz/CMakeLists.txt for the
# libFuzzer builds and by tests/reliability for the plain replay programs.
set(ZUBPNG_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
set(ZUBPNG_FUZZ_TARGETS read inflate roundtrip write)
set(ZUBPNG_FUZZ_LIBS_read zubpng_core PNG::PNG)
set(ZUBPNG_FUZZ_LIBS_inflate zubpng_zip)
set(ZUBPNG_FUZZ_LIBS_roundtrip zubpng_zip ZLIB::ZLIB)
set(ZUBPNG_FUZZ_LIBS_write zubpng_core PNG::PNG)
find_package(ZLIB REQUIRED)
find_package(PNG REQUIRED)
