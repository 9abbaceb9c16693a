# The export against the kernel's own NBD driver in a virtual machine, with sample disks
# made and read back by zelvar-disk. Skipped (77) only where qemu cannot start at all.
add_test(NAME vm_export
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/vm/export-test ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
set_tests_properties(vm_export PROPERTIES LABELS vm TIMEOUT 900 SKIP_RETURN_CODE 77 RUN_SERIAL TRUE)
# The quick start's sample export inside the virtual machine (what scripts/sample does
# on a host without the NBD driver).
add_test(NAME vm_sample COMMAND ${CMAKE_SOURCE_DIR}/scripts/vm/sample-test ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
set_tests_properties(vm_sample PROPERTIES LABELS vm TIMEOUT 900 SKIP_RETURN_CODE 77 RUN_SERIAL TRUE)
