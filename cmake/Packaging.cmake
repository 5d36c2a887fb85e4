# Installation layout and the Debian package (`make deb`, or `cpack` in a release build dir).
include(GNUInstallDirs)

install(TARGETS zelvo-server zelvo RUNTIME DESTINATION bin)
# Absolute: Debian 12 keeps units in /lib and the conffile in /etc, whatever the prefix.
install(FILES dist/zelvo-server.service dist/zelvo-server@.service DESTINATION /lib/systemd/system)
install(FILES dist/server.toml DESTINATION /etc/zelvo)

set(ZELVO_DOC_DIR share/doc/zelvo-server)
install(FILES dist/debian/copyright DESTINATION ${ZELVO_DOC_DIR})
# The guides, as an operator reads them on the machine; compressed like every document there.
# Not a conffile: the several-instance layout is opted into by copying it to /etc/zelvo.
install(FILES dist/instance.toml DESTINATION ${ZELVO_DOC_DIR}/examples)

# The changelog's newest entry must name the version being packaged.
file(STRINGS dist/debian/changelog _zelvo_changelog_top LIMIT_COUNT 1)
if(NOT _zelvo_changelog_top MATCHES "^zelvo-server \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "dist/debian/changelog starts with \"${_zelvo_changelog_top}\"; "
                      "add an entry for version ${PROJECT_VERSION}")
endif()
# Debian ships the changelog and manual pages compressed; gzip -n keeps name and time stamp
# out of the header, so the package is reproducible.
find_program(GZIP_PROGRAM gzip REQUIRED)
set(_zelvo_gzipped)
file(GLOB ZELVO_GUIDES RELATIVE ${CMAKE_SOURCE_DIR} CONFIGURE_DEPENDS docs/*.md)
foreach(_src dist/debian/changelog dist/man/zelvo-server.1 dist/man/zelvo.1 ${ZELVO_GUIDES})
  get_filename_component(_name ${_src} NAME)
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/${_name}.gz
    COMMAND ${GZIP_PROGRAM} -9nc ${CMAKE_SOURCE_DIR}/${_src} > ${CMAKE_BINARY_DIR}/${_name}.gz
    DEPENDS ${CMAKE_SOURCE_DIR}/${_src}
    VERBATIM)
  list(APPEND _zelvo_gzipped ${CMAKE_BINARY_DIR}/${_name}.gz)
endforeach()
add_custom_target(zelvo_gzipped_docs ALL DEPENDS ${_zelvo_gzipped})
install(FILES ${CMAKE_BINARY_DIR}/changelog.gz DESTINATION ${ZELVO_DOC_DIR})
install(FILES ${CMAKE_BINARY_DIR}/zelvo-server.1.gz ${CMAKE_BINARY_DIR}/zelvo.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
foreach(_guide ${ZELVO_GUIDES})
  get_filename_component(_name ${_guide} NAME)
  install(FILES ${CMAKE_BINARY_DIR}/${_name}.gz DESTINATION ${ZELVO_DOC_DIR})
endforeach()
# The backup timer and its service, for the operator to enable (docs/single-server.md).
install(FILES dist/zelvo-backup.service dist/zelvo-backup.timer DESTINATION /lib/systemd/system)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zelvo-server)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The maintainer field: DEBFULLNAME and DEBEMAIL, as Debian's own tools read them, or
# ZELVO_DEB_MAINTAINER; the project's address when neither is set.
set(ZELVO_DEB_MAINTAINER "" CACHE STRING "Maintainer field of the Debian package (\"Name <address>\")")
if(ZELVO_DEB_MAINTAINER)
  set(CPACK_PACKAGE_CONTACT "${ZELVO_DEB_MAINTAINER}")
elseif(DEFINED ENV{DEBFULLNAME} AND DEFINED ENV{DEBEMAIL})
  set(CPACK_PACKAGE_CONTACT "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
else()
  set(CPACK_PACKAGE_CONTACT "zelvo-server maintainers <maintainers@users.noreply.c-seed-225fe0b7.example>")
endif()
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "build distribution server for game studios")
# CPack puts the summary above this, as the synopsis line.
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "zelvo-server stores game builds as content-addressed chunks and serves them\n"
  "over HTTP, so a pull moves only the chunks that changed. Builds are grouped\n"
  "into streams per game and platform, with a history of every move, a web\n"
  "admin UI, access tokens, Perforce ticket login and a daily garbage\n"
  "collection sweep.\n"
  "\n"
  "This package also holds zelvo, the command-line client that pushes and\n"
  "pulls builds.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# postinst creates the service user with adduser.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/dist/debian/conffiles
  ${CMAKE_SOURCE_DIR}/dist/debian/postinst
  ${CMAKE_SOURCE_DIR}/dist/debian/prerm
  ${CMAKE_SOURCE_DIR}/dist/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
