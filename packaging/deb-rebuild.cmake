# Run by cpack after its DEB generator (CPACK_POST_BUILD_SCRIPTS), on the package it made, before
# it is copied to the output directory: the package is unpacked and packed again with dpkg-deb, so
# that its bytes depend on its files alone. CPack's package holds the same files with the source's
# times, but takes the modes of its archive members from the files it wrote, which follow the
# umask. dpkg-deb writes the members with mode 0644 and owner root, dated SOURCE_DATE_EPOCH, and
# the tar entries sorted by name, owned by root, their times clamped to SOURCE_DATE_EPOCH. The
# modes of the unpacked files are set first, so that neither the umask nor the user who unpacks
# changes them: owner read and write, everyone read, execute wherever someone had it (folders,
# the program, the maintainer scripts).
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
    if(NOT deb MATCHES "\\.deb$")
        continue()
    endif()
    set(root ${CPACK_TOPLEVEL_DIRECTORY}/dpkg-deb-root)
    file(REMOVE_RECURSE ${root})
    execute_process(COMMAND dpkg-deb --raw-extract ${deb} ${root}
        COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND chmod -R u=rwX,go=rX ${root} COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip --build ${root} ${deb}
        OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
    file(REMOVE_RECURSE ${root})
    file(SHA256 ${deb} sum)
    get_filename_component(name ${deb} NAME)
    message(STATUS "${name}: SHA-256 ${sum}")
endforeach()
