# Makes the release archives quorvel-messenger-<version>-<platform>.zip, each
# with the program and its German LIESMICH.txt in a folder of the same name,
# and a .sha256 file beside each in the form that `sha256sum -c` reads. The
# Windows program is cross-built in BINARY_DIR/windows with the same mailbox
# settings as the native build.
# Inputs: SOURCE_DIR, BINARY_DIR, VERSION, LINUX_PROGRAM, MAILBOX_ENDPOINT, MAILBOX_HOSTKEY.
set(windows_dir ${BINARY_DIR}/windows)
set(out_dir ${BINARY_DIR}/release)

execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${windows_dir} -G Ninja
                        -DCMAKE_TOOLCHAIN_FILE=${SOURCE_DIR}/cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release
                        -DQUORVEL_MAILBOX_ENDPOINT=${MAILBOX_ENDPOINT} -DQUORVEL_MAILBOX_HOSTKEY=${MAILBOX_HOSTKEY}
                        -DQUORVEL_SODIUM_MINGW=${BINARY_DIR}/libsodium-mingw
                OUTPUT_QUIET RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the Windows build could not be configured")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${windows_dir} --target quorvel-messenger RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the Windows program could not be built")
endif()

find_program(LINUX_STRIP strip REQUIRED)
find_program(WINDOWS_STRIP x86_64-w64-mingw32-strip REQUIRED)

file(MAKE_DIRECTORY ${out_dir})
foreach(platform windows-amd64 linux-amd64)
  set(name quorvel-messenger-${VERSION}-${platform})
  set(stage ${out_dir}/${name})
  file(REMOVE_RECURSE ${stage} ${out_dir}/${name}.zip ${out_dir}/${name}.zip.sha256)
  file(MAKE_DIRECTORY ${stage})
  if(platform STREQUAL "windows-amd64")
    set(program ${windows_dir}/quorvel-messenger.exe)
    set(strip ${WINDOWS_STRIP})
    set(readme ${SOURCE_DIR}/packaging/LIESMICH-windows.txt)
    set(newlines CRLF)
  else()
    set(program ${LINUX_PROGRAM})
    set(strip ${LINUX_STRIP})
    set(readme ${SOURCE_DIR}/packaging/LIESMICH-linux.txt)
    set(newlines UNIX)
  endif()
  get_filename_component(program_name ${program} NAME)
  file(COPY ${program} DESTINATION ${stage}
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  execute_process(COMMAND ${strip} ${stage}/${program_name} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${program_name} could not be stripped")
  endif()
  configure_file(${readme} ${stage}/LIESMICH.txt @ONLY NEWLINE_STYLE ${newlines})
  execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${name}.zip --format=zip ${name}
                  WORKING_DIRECTORY ${out_dir} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${name}.zip could not be written")
  endif()
  file(SHA256 ${out_dir}/${name}.zip hash)
  file(WRITE ${out_dir}/${name}.zip.sha256 "${hash}  ${name}.zip\n")
  file(REMOVE_RECURSE ${stage})
  message(STATUS "${out_dir}/${name}.zip")
endforeach()
