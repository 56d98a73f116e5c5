# The Windows program's resource: an icon drawn at build time from the page's
# mark (ui/mark.svg, with rsvg-convert and icotool) and a VERSIONINFO from
# project()'s version. Sets QUORVEL_WINDOWS_RESOURCE to the .rc file.
enable_language(RC)
find_program(QUORVEL_RSVG_CONVERT rsvg-convert)
find_program(QUORVEL_ICOTOOL icotool)
if(NOT QUORVEL_RSVG_CONVERT OR NOT QUORVEL_ICOTOOL)
  message(FATAL_ERROR "the Windows icon needs rsvg-convert and icotool: install librsvg2-bin and icoutils")
endif()

set(QUORVEL_ICON ${CMAKE_BINARY_DIR}/generated/quorvel-messenger.ico)
add_custom_command(OUTPUT ${QUORVEL_ICON}
  COMMAND ${CMAKE_COMMAND} -DRSVG_CONVERT=${QUORVEL_RSVG_CONVERT} -DICOTOOL=${QUORVEL_ICOTOOL}
          -DSVG=${CMAKE_SOURCE_DIR}/ui/mark.svg -DWORK_DIR=${CMAKE_BINARY_DIR}/generated/icon
          -DOUTPUT=${QUORVEL_ICON} -P ${CMAKE_SOURCE_DIR}/cmake/windows_icon_run.cmake
  DEPENDS ${CMAKE_SOURCE_DIR}/ui/mark.svg ${CMAKE_SOURCE_DIR}/cmake/windows_icon_run.cmake
  COMMENT "Drawing the Windows icon from the mark" VERBATIM)

set(QUORVEL_WINDOWS_RESOURCE ${CMAKE_BINARY_DIR}/generated/quorvel-messenger.rc)
configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/quorvel-messenger.rc.in ${QUORVEL_WINDOWS_RESOURCE} @ONLY)
set_source_files_properties(${QUORVEL_WINDOWS_RESOURCE} PROPERTIES OBJECT_DEPENDS ${QUORVEL_ICON})
