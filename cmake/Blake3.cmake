# Builds the official BLAKE3 C implementation from the sources Debian ships in
# librust-blake3-dev, with the x86-64 assembly kernels (in the Unix or the Windows calling
# convention); blake3_dispatch.c picks the fastest one the processor supports at run time.
file(GLOB _blake3_dirs LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(SORT _blake3_dirs)
list(REVERSE _blake3_dirs)
find_path(BLAKE3_SOURCE_DIR blake3.h blake3_dispatch.c PATHS ${_blake3_dirs} NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT BLAKE3_SOURCE_DIR)
  message(FATAL_ERROR "BLAKE3 C sources not found: install librust-blake3-dev (scripts/install-deps)")
endif()

set(_b3 ${BLAKE3_SOURCE_DIR})
set(_blake3_sources ${_b3}/blake3.c ${_b3}/blake3_dispatch.c ${_b3}/blake3_portable.c)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64|amd64")
  # The same kernels in the calling convention of the target: Windows passes arguments in
  # other registers.
  if(WIN32)
    set(_abi windows_gnu)
  else()
    set(_abi unix)
  endif()
  foreach(kernel sse2 sse41 avx2 avx512)
    list(APPEND _blake3_sources ${_b3}/blake3_${kernel}_x86-64_${_abi}.S)
  endforeach()
  set(_blake3_defs)
else()
  set(_blake3_defs BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
endif()

add_library(blake3 STATIC ${_blake3_sources})
target_include_directories(blake3 SYSTEM PUBLIC ${_b3})
target_compile_definitions(blake3 PRIVATE ${_blake3_defs})
set_target_properties(blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
# Third-party code: keep our warning flags off it.
target_compile_options(blake3 PRIVATE -w)
