# The Windows programs, cross-built once by windows_build, then run under
# wine by the test files of this folder; each file boots one wine prefix of
# its own under the build tree and removes it.
set(windows_programs ${CMAKE_BINARY_DIR}/windows)
add_test(NAME windows_build
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/system/windows_build.sh ${CMAKE_SOURCE_DIR} ${windows_programs}
          ${CMAKE_BINARY_DIR}/mailbox-test/settings.cpp ${QUORVEL_TEST_MAILBOX_ENDPOINT}
          ${CMAKE_BINARY_DIR}/libsodium-mingw ${QUORVEL_RELEASE_SETTINGS})
set_tests_properties(windows_build PROPERTIES LABELS "system;windows" TIMEOUT 1200
  FIXTURES_SETUP windows_programs)

set(windows_environment
  "QUORVEL_WINDOWS_PROGRAMS=${windows_programs}"
  "QUORVEL_WINE_ROOT=${CMAKE_BINARY_DIR}/wine"
  "QUORVEL_BINARY=$<TARGET_FILE:quorvel-messenger>"
  "QUORVEL_MAILBOX_SERVER=$<TARGET_FILE:quorvel-mailbox-server>"
  "QUORVEL_MAILBOX_DATA=${QUORVEL_TEST_MAILBOX_DATA}"
  "QUORVEL_MAILBOX_ENDPOINT=${QUORVEL_TEST_MAILBOX_ENDPOINT}"
  "QUORVEL_EXCHANGE_PROBE=$<TARGET_FILE:mailbox-exchange-probe>"
  "QUORVEL_MAILBOX_BINARY=$<TARGET_FILE:quorvel-messenger-mailbox-test>"
  "QUORVEL_BUILD_DIR=${CMAKE_BINARY_DIR}"
  "PYTHONDONTWRITEBYTECODE=1")
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/wine)

foreach(suite test_windows_program test_windows_standin test_windows_routes)
  add_test(NAME windows_${suite}
    COMMAND /usr/bin/python3 -m unittest -v ${suite}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/windows)
  set_tests_properties(windows_${suite} PROPERTIES LABELS "system;windows" TIMEOUT 600
    FIXTURES_REQUIRED windows_programs ENVIRONMENT "${windows_environment}")
endforeach()
# The routes use the fixed ports of the direct route and the test mailbox.
set_tests_properties(windows_test_windows_routes PROPERTIES RESOURCE_LOCK "direct_port_2343;mailbox_endpoint")
