# Draws the mark at the sizes Explorer asks for and packs them into one .ico;
# the largest stays a PNG inside it, as Windows expects for 256 pixels.
# Inputs: RSVG_CONVERT, ICOTOOL, SVG, WORK_DIR, OUTPUT.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(bitmaps)
foreach(size 16 20 24 32 40 48 64 256)
  set(png ${WORK_DIR}/mark-${size}.png)
  execute_process(COMMAND ${RSVG_CONVERT} --width=${size} --height=${size} --format=png --output=${png} ${SVG}
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "the mark could not be drawn at ${size} pixels")
  endif()
  if(size EQUAL 256)
    list(APPEND bitmaps --raw=${png})
  else()
    list(APPEND bitmaps ${png})
  endif()
endforeach()
execute_process(COMMAND ${ICOTOOL} --create --output=${OUTPUT}.tmp ${bitmaps} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the Windows icon could not be written")
endif()
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
