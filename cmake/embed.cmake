# The page files are compiled into the program as byte arrays. The page's own
# build settings are filled in while embedding: the placeholders
# @QUORVEL_MAILBOX_ENDPOINT@, @QUORVEL_DOWNLOAD_BASE@, @QUORVEL_SOURCE_URL@,
# @QUORVEL_RELEASE_LINE@, @QUORVEL_PAIRING_URL@ and @QUORVEL_VERSION@ (the
# project's version, which names the download archives) in index.html and
# messenger.js, so that the files in ui/ stay valid pages as they stand.
set(QUORVEL_UI_FILES index.html messenger.css manifest.webmanifest mark.svg messenger.js capture.js)

set(QUORVEL_DOWNLOAD_BASE "downloads/" CACHE STRING
    "address the pairing page's download links start with (relative to the pairing page, or http(s))")
set(QUORVEL_SOURCE_URL "https://quorvel.example/" CACHE STRING
    "link of the page's badge: the maker's source site (http or https)")
set(QUORVEL_RELEASE_LINE "App-Messenger ${PROJECT_VERSION}" CACHE STRING "release line shown in the page's badge")
set(QUORVEL_PAIRING_URL "https://m-oxa.example/messenger/" CACHE STRING
    "link to the server package's pairing page, shown in the device panel (http or https)")

# The values end up inside HTML attributes and JavaScript strings, so they are
# restricted to characters that cannot leave them.
function(quorvel_check_ui_setting name value pattern)
  if(NOT value MATCHES "${pattern}")
    message(FATAL_ERROR "${name} has an unusable value: '${value}'")
  endif()
endfunction()

# quorvel_embed_ui(<out_var> <mailbox endpoint> [<suffix>]) writes the
# generated source (name suffixed for a second build of the page) and
# returns its path.
function(quorvel_embed_ui out_var endpoint)
  set(suffix "${ARGV2}")
  set(url_chars "A-Za-z0-9._~:/?#@!$&()*+,=%-")
  quorvel_check_ui_setting(QUORVEL_MAILBOX_ENDPOINT "${endpoint}" "^[][A-Za-z0-9.:-]+:[0-9]+$")
  quorvel_check_ui_setting(QUORVEL_DOWNLOAD_BASE "${QUORVEL_DOWNLOAD_BASE}"
                           "^((https?://)?[A-Za-z0-9._~/-][${url_chars}]*)?$")
  if(QUORVEL_DOWNLOAD_BASE MATCHES "^[A-Za-z][A-Za-z0-9+.-]*:" AND NOT QUORVEL_DOWNLOAD_BASE MATCHES "^https?://")
    message(FATAL_ERROR "QUORVEL_DOWNLOAD_BASE must be relative or begin with http:// or https://")
  endif()
  quorvel_check_ui_setting(QUORVEL_SOURCE_URL "${QUORVEL_SOURCE_URL}" "^https?://[${url_chars}]+$")
  quorvel_check_ui_setting(QUORVEL_PAIRING_URL "${QUORVEL_PAIRING_URL}" "^https?://[${url_chars}]+$")
  quorvel_check_ui_setting(QUORVEL_RELEASE_LINE "${QUORVEL_RELEASE_LINE}" "^[^<>&\"'\\\\;]+$")
  quorvel_check_ui_setting(PROJECT_VERSION "${PROJECT_VERSION}" "^[0-9]+(\\.[0-9]+)*$")

  set(inputs)
  foreach(name ${QUORVEL_UI_FILES})
    list(APPEND inputs ${CMAKE_SOURCE_DIR}/ui/${name})
  endforeach()
  set(output ${CMAKE_BINARY_DIR}/generated/ui_assets${suffix}.cpp)
  string(REPLACE ";" "," names "${QUORVEL_UI_FILES}")
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DUI_DIR=${CMAKE_SOURCE_DIR}/ui -DUI_FILES=${names}
            -DWORK_DIR=${CMAKE_BINARY_DIR}/generated/ui${suffix}
            -DMAILBOX_ENDPOINT=${endpoint}
            -DDOWNLOAD_BASE=${QUORVEL_DOWNLOAD_BASE}
            -DSOURCE_URL=${QUORVEL_SOURCE_URL}
            -DRELEASE_LINE=${QUORVEL_RELEASE_LINE}
            -DPAIRING_URL=${QUORVEL_PAIRING_URL}
            -DVERSION=${PROJECT_VERSION}
            -DOUTPUT=${output} -P ${CMAKE_SOURCE_DIR}/cmake/embed_run.cmake
    DEPENDS ${inputs} ${CMAKE_SOURCE_DIR}/cmake/embed_run.cmake
    COMMENT "Embedding the page files${suffix}" VERBATIM)
  set(${out_var} ${output} PARENT_SCOPE)
endfunction()
