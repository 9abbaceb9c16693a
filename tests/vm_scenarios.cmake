# The real-kernel scenarios of scripts/vm/scenarios. One boot runs them all (the fixture
# test); then one test per scenario reads its verdict from the console and checks its
# disks on the host.
set(zv_vm_scenarios child-chain two-exports server-killed quiet-signals bsd-label disk-full background channels
  durability busy-device stop-signals clipped-partition)
set(zv_vm_run ${CMAKE_SOURCE_DIR}/scripts/vm/scenarios/run)
add_test(NAME vm_scenarios_boot COMMAND ${zv_vm_run} boot ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
set_tests_properties(vm_scenarios_boot PROPERTIES LABELS vm TIMEOUT 1200 SKIP_RETURN_CODE 77 RUN_SERIAL TRUE
  FIXTURES_SETUP vm_scenarios)
foreach(s ${zv_vm_scenarios})
  add_test(NAME vm_scenario_${s} COMMAND ${zv_vm_run} check ${s} ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  set_tests_properties(vm_scenario_${s} PROPERTIES LABELS vm TIMEOUT 300 SKIP_RETURN_CODE 77
    FIXTURES_REQUIRED vm_scenarios)
endforeach()
