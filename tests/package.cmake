# The Debian package: built with CPack from a release build, installed into a fresh root
# with dpkg --root, run from there and removed.
add_test(NAME package_install
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/package-test ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
set_tests_properties(package_install PROPERTIES LABELS package TIMEOUT 1200)
