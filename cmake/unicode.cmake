# The Unicode tables (category Cf, White_Space, simple case folding) are
# generated at build time from the Unicode data files, on the build host, so
# the cross build gets the same tables.
set(QUORVEL_UNICODE_DIR /usr/share/unicode CACHE PATH
    "folder with UnicodeData.txt, PropList.txt and CaseFolding.txt (Debian: unicode-data)")
foreach(name UnicodeData.txt PropList.txt CaseFolding.txt)
  if(NOT EXISTS ${QUORVEL_UNICODE_DIR}/${name})
    message(FATAL_ERROR "${QUORVEL_UNICODE_DIR}/${name} is missing; install the package unicode-data")
  endif()
endforeach()

find_program(QUORVEL_PYTHON3 NAMES python3 HINTS /usr/bin REQUIRED)

set(QUORVEL_UNICODE_TABLES ${CMAKE_BINARY_DIR}/generated/unicode_tables.cpp)
add_custom_command(OUTPUT ${QUORVEL_UNICODE_TABLES}
  COMMAND ${QUORVEL_PYTHON3} ${CMAKE_SOURCE_DIR}/tools/gen_unicode.py
          --unicode-data ${QUORVEL_UNICODE_DIR}/UnicodeData.txt
          --prop-list ${QUORVEL_UNICODE_DIR}/PropList.txt
          --case-folding ${QUORVEL_UNICODE_DIR}/CaseFolding.txt
          --output ${QUORVEL_UNICODE_TABLES}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/gen_unicode.py
          ${QUORVEL_UNICODE_DIR}/UnicodeData.txt
          ${QUORVEL_UNICODE_DIR}/PropList.txt
          ${QUORVEL_UNICODE_DIR}/CaseFolding.txt
  COMMENT "Generating the Unicode tables" VERBATIM)
list(APPEND QUORVEL_GENERATED_SOURCES ${QUORVEL_UNICODE_TABLES})
