# What an installation holds beyond the two programs, and the Debian package of it all
# (scripts/package runs CPack with it).

# Manual pages, compressed as Debian installs them.
file(GLOB zv_manpages ${CMAKE_SOURCE_DIR}/man/*.1)
set(zv_manpages_gz)
foreach(page ${zv_manpages})
  get_filename_component(name ${page} NAME)
  set(gz ${CMAKE_BINARY_DIR}/man/${name}.gz)
  add_custom_command(OUTPUT ${gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND gzip -9nc ${page} > ${gz}
    DEPENDS ${page} VERBATIM)
  list(APPEND zv_manpages_gz ${gz})
endforeach()
add_custom_target(manpages ALL DEPENDS ${zv_manpages_gz})
install(FILES ${zv_manpages_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The service template (its paths follow the install prefix), bash completion and an
# example export file.
configure_file(${CMAKE_SOURCE_DIR}/dist/zelvar-nbd@.service.in ${CMAKE_BINARY_DIR}/dist/zelvar-nbd@.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/dist/zelvar-nbd@.service DESTINATION lib/systemd/system)
install(FILES ${CMAKE_SOURCE_DIR}/dist/completion/zelvar-nbd ${CMAKE_SOURCE_DIR}/dist/completion/zelvar-disk
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${CMAKE_SOURCE_DIR}/dist/nbd.conf DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zelvar-nbd)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "zelvar developers <zelvar@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "partitions of copy-on-write virtual disks as Linux network block devices")
set(CPACK_PACKAGE_DESCRIPTION "zelvar-nbd lists the partition table of a COW virtual disk and exports one\n\
partition as a Linux network block device; zelvar-disk makes, converts, inspects\n\
and maintains the disk files.")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Nothing beyond the C and C++ runtime; modprobe loads the driver.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libgcc-s1, libstdc++6 (>= 12)")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "kmod")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "bash-completion")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
include(CPack)
