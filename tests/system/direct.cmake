# System tests of the direct route: real program instances (and a Go peer)
# on 127.0.0.1 and ::1. They all use port 2343, so they never run at once.
foreach(suite direct_route_test direct_go_test direct_crash_test direct_load_test)
  add_test(NAME system_${suite}
    COMMAND /usr/bin/python3 -m unittest -v ${suite}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set_tests_properties(system_${suite} PROPERTIES LABELS system TIMEOUT 600
    RESOURCE_LOCK direct_port_2343
    ENVIRONMENT "QUORVEL_BINARY=$<TARGET_FILE:quorvel-messenger>;PYTHONDONTWRITEBYTECODE=1")
endforeach()
