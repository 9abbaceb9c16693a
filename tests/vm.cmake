# Test helper that converts between raw images and COW disk files through the library.
add_executable(cowimage ${CMAKE_CURRENT_SOURCE_DIR}/tools/cowimage.cpp)
target_link_libraries(cowimage PRIVATE zelvar_all)
target_compile_options(cowimage PRIVATE ${ZELVAR_WARNINGS})
target_include_directories(cowimage PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
set_target_properties(cowimage PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

# The export against the kernel's own NBD driver in a virtual machine. Skipped (77) only
# where qemu cannot start at all.
add_test(NAME vm_export
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/vm/export-test ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
set_tests_properties(vm_export PROPERTIES LABELS vm TIMEOUT 900 SKIP_RETURN_CODE 77 RUN_SERIAL TRUE)
