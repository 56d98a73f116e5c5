# libsodium for the Windows build, cross-built from Debian's source package
# by libsodium_mingw_build.cmake and kept in the build tree.
#
# The native build makes it ahead of time (target libsodium-mingw, part of
# "all" when the mingw-w64 compiler is installed) in BUILD/libsodium-mingw,
# so that the Windows builds of the tests and of the release archives, given
# that folder as QUORVEL_SODIUM_MINGW, need no network. A Windows build whose
# folder holds no library yet makes it there at configure time.
set(QUORVEL_SODIUM_MINGW_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/libsodium_mingw_build.cmake)

if(WIN32)
  set(QUORVEL_SODIUM_MINGW ${CMAKE_BINARY_DIR}/libsodium-mingw CACHE PATH
      "folder of the static libsodium for Windows (made when it holds none)")
  if(NOT EXISTS ${QUORVEL_SODIUM_MINGW}/lib/libsodium.a)
    message(STATUS "libsodium for Windows: building it in ${QUORVEL_SODIUM_MINGW}")
    execute_process(COMMAND ${CMAKE_COMMAND} -DPREFIX=${QUORVEL_SODIUM_MINGW} -DCC=${CMAKE_C_COMPILER}
                            -P ${QUORVEL_SODIUM_MINGW_SCRIPT}
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "libsodium for Windows could not be built")
    endif()
  endif()
  set(QUORVEL_SODIUM_INCLUDE_DIR ${QUORVEL_SODIUM_MINGW}/include)
  set(QUORVEL_SODIUM_LIBRARY ${QUORVEL_SODIUM_MINGW}/lib/libsodium.a)
elseif(NOT CMAKE_CROSSCOMPILING)
  find_program(QUORVEL_MINGW_CC x86_64-w64-mingw32-gcc-posix)
  if(QUORVEL_MINGW_CC)
    set(QUORVEL_SODIUM_MINGW ${CMAKE_BINARY_DIR}/libsodium-mingw)
    add_custom_command(OUTPUT ${QUORVEL_SODIUM_MINGW}/lib/libsodium.a
      COMMAND ${CMAKE_COMMAND} -DPREFIX=${QUORVEL_SODIUM_MINGW} -DCC=${QUORVEL_MINGW_CC}
              -P ${QUORVEL_SODIUM_MINGW_SCRIPT}
      DEPENDS ${QUORVEL_SODIUM_MINGW_SCRIPT}
      COMMENT "libsodium for Windows (once per build tree)" VERBATIM)
    add_custom_target(libsodium-mingw ALL DEPENDS ${QUORVEL_SODIUM_MINGW}/lib/libsodium.a)
  endif()
endif()
