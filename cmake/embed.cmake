# The page files are compiled into the program as byte arrays.
set(QUORVEL_UI_FILES index.html messenger.css manifest.webmanifest mark.svg messenger.js capture.js)

function(quorvel_embed_ui out_var)
  set(inputs)
  foreach(name ${QUORVEL_UI_FILES})
    list(APPEND inputs ${CMAKE_SOURCE_DIR}/ui/${name})
  endforeach()
  set(output ${CMAKE_BINARY_DIR}/generated/ui_assets.cpp)
  string(REPLACE ";" "," names "${QUORVEL_UI_FILES}")
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DUI_DIR=${CMAKE_SOURCE_DIR}/ui -DUI_FILES=${names}
            -DOUTPUT=${output} -P ${CMAKE_SOURCE_DIR}/cmake/embed_run.cmake
    DEPENDS ${inputs} ${CMAKE_SOURCE_DIR}/cmake/embed_run.cmake
    COMMENT "Embedding the page files" VERBATIM)
  set(${out_var} ${output} PARENT_SCOPE)
endfunction()
