# Installation and the Debian package: the program in bin, its systemd unit, its manual page, the
# package's copyright file and changelog, and the CPack DEB settings. Included at the end of the
# top CMakeLists.txt, after the rank-sync-server target exists.

# libstdc++ and libgcc go into the program, so the package needs nothing but the C library.
# Sanitizer builds keep the shared runtimes that their interceptors expect.
if(NOT WITH_SANITIZERS AND NOT WITH_TSAN)
    target_link_options(rank-sync-server PRIVATE -static-libstdc++ -static-libgcc)
endif()

# The folders that the installation makes are 0755 whatever the umask; the files' modes are
# install()'s own (0755 for the program, 0644 for the others).
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS rank-sync-server RUNTIME DESTINATION bin)
# Packaged under /usr, so the unit lands in /usr/lib/systemd/system, the directory for units
# that come with packages; the unit names /usr/bin/rank-sync-server.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/rank-sync-server.service DESTINATION lib/systemd/system)

# The manual page and the Debian changelog are installed compressed, as Debian's policy asks;
# gzip -n leaves out the name and time, so the same sources give the same bytes.
find_program(GZIP_PROGRAM gzip REQUIRED)
set(RANK_SYNC_MAN_PAGE ${CMAKE_CURRENT_BINARY_DIR}/rank-sync-server.8.gz)
set(RANK_SYNC_CHANGELOG ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
add_custom_command(OUTPUT ${RANK_SYNC_MAN_PAGE}
    COMMAND ${GZIP_PROGRAM} -9n -c ${CMAKE_CURRENT_LIST_DIR}/rank-sync-server.8 > ${RANK_SYNC_MAN_PAGE}
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/rank-sync-server.8 VERBATIM)
add_custom_command(OUTPUT ${RANK_SYNC_CHANGELOG}
    COMMAND ${GZIP_PROGRAM} -9n -c ${CMAKE_CURRENT_LIST_DIR}/debian/changelog > ${RANK_SYNC_CHANGELOG}
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/debian/changelog VERBATIM)
add_custom_target(package-docs ALL DEPENDS ${RANK_SYNC_MAN_PAGE} ${RANK_SYNC_CHANGELOG})
install(FILES ${RANK_SYNC_MAN_PAGE} DESTINATION share/man/man8)
# A native package's changelog is changelog.gz; the copyright file stays uncompressed.
install(FILES ${RANK_SYNC_CHANGELOG} ${CMAKE_CURRENT_LIST_DIR}/debian/copyright
    DESTINATION share/doc/rank-sync-server)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME rank-sync-server)
set(CPACK_PACKAGE_VENDOR "Rank Sync Server team")
set(CPACK_PACKAGE_CONTACT "Rank Sync Server team <rank-sync-server@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "HTTP service answering a game's rank queries on TCP port 8085")
# One string: CPack writes each line after the first as an indented continuation line.
# Lines stay under 80 characters, the limit of Debian's policy for the extended description.
set(CPACK_PACKAGE_DESCRIPTION "\
rank-sync-server answers a game's rank queries (/get_rank) and GC messages
(/gc) over plain HTTP/1.x on TCP port 8085 with fixed replies. It has no
options or configuration files and writes nothing to disk; it logs each
answered request on standard output. A systemd unit, rank-sync-server.service,
runs it as a sandboxed dynamic user.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_NAME rank-sync-server)
# CPack takes the architecture from dpkg on the build machine; a cross build names its own.
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps (dpkg-dev) and file(1) work out the libc6 version the program was linked
# against; with the static runtimes above that is the only dependency.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/postinst
    ${CMAKE_CURRENT_LIST_DIR}/debian/prerm
    ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# The same source gives the same package, byte for byte: cpack-source-date.cmake sets
# SOURCE_DATE_EPOCH (the last commit's time) before packaging, and deb-rebuild.cmake packs
# CPack's package again with dpkg-deb, independent of the umask (see both files).
set(CPACK_RANK_SYNC_SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack-source-date.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb-rebuild.cmake)

include(CPack)
