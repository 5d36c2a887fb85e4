# The Windows build: the `zelvo` client alone, as one static zelvo.exe that imports only system
# DLLs. HTTP is WinHTTP; Boost.JSON/URL are compiled from their headers; toml++ and CLI11 are
# header-only. The Linux headers come through a folder of their own holding just those
# libraries, never all of /usr/include.
set(ZELVO_THIRD_PARTY_INCLUDE ${CMAKE_BINARY_DIR}/third-party-include)
file(MAKE_DIRECTORY ${ZELVO_THIRD_PARTY_INCLUDE})
foreach(dir boost toml++ CLI)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} not found: run scripts/install-deps")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${ZELVO_THIRD_PARTY_INCLUDE}/${dir} SYMBOLIC)
endforeach()

add_library(third_party_headers INTERFACE)
target_include_directories(third_party_headers SYSTEM INTERFACE ${ZELVO_THIRD_PARTY_INCLUDE})
# toml++ and CLI11 compiled into the program; Windows 8 is the oldest system the client runs on.
target_compile_definitions(third_party_headers INTERFACE TOML_HEADER_ONLY=1 CLI11_COMPILE=0
                                                         _WIN32_WINNT=0x0602 WINVER=0x0602 UNICODE _UNICODE)

add_library(boost_header_only STATIC cmake/windows/boost_sources.cpp)
target_link_libraries(boost_header_only PUBLIC third_party_headers)
target_compile_definitions(boost_header_only PUBLIC BOOST_JSON_NO_LIB BOOST_URL_NO_LIB BOOST_CONTAINER_NO_LIB)
target_compile_options(boost_header_only PRIVATE -w)

file(GLOB ZELVO_CORE_SOURCES CONFIGURE_DEPENDS core/*.cpp)
add_library(zelvo_core STATIC ${ZELVO_CORE_SOURCES})
target_include_directories(zelvo_core PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(zelvo_core PRIVATE ${ZELVO_WARNINGS})
target_link_libraries(zelvo_core PUBLIC blake3 boost_header_only bcrypt)

file(GLOB_RECURSE ZELVO_CLIENT_SOURCES CONFIGURE_DEPENDS client/*.cpp)
add_executable(zelvo ${ZELVO_CLIENT_SOURCES})
target_compile_options(zelvo PRIVATE ${ZELVO_WARNINGS})
target_link_libraries(zelvo PRIVATE zelvo_core winhttp advapi32 shell32)
# Nothing of the compiler's own runtime as DLLs: the program runs on any Windows as it is.
target_link_options(zelvo PRIVATE -static)

# The download for Windows users: the program, stripped, and its README, in one zip.
set(ZELVO_DIST_NAME zelvo-${PROJECT_VERSION}-windows-x86_64)
set(ZELVO_DIST_STAGE ${CMAKE_BINARY_DIR}/dist/${ZELVO_DIST_NAME})
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/dist)
add_custom_target(dist
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${ZELVO_DIST_STAGE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ZELVO_DIST_STAGE}
  COMMAND ${CMAKE_STRIP} -o ${ZELVO_DIST_STAGE}/zelvo.exe $<TARGET_FILE:zelvo>
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/dist/windows/README.txt ${ZELVO_DIST_STAGE}/README.txt
  COMMAND ${CMAKE_COMMAND} -E tar cf ${CMAKE_BINARY_DIR}/${ZELVO_DIST_NAME}.zip --format=zip ${ZELVO_DIST_NAME}
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/dist
  DEPENDS zelvo
  COMMENT "Packing ${ZELVO_DIST_NAME}.zip")

# The cut and hash benchmark, for a Windows build's figures beside the Linux one's (bench/client).
option(ZELVO_BENCH "Build the benchmark tools in bench/" OFF)
if(ZELVO_BENCH)
  add_executable(zelvo-cut-hash bench/cut_hash.cpp)
  target_compile_options(zelvo-cut-hash PRIVATE ${ZELVO_WARNINGS})
  target_link_libraries(zelvo-cut-hash PRIVATE zelvo_core third_party_headers)
  target_link_options(zelvo-cut-hash PRIVATE -static)
endif()
