# Cross-builds libsodium for Windows from Debian's source package, as a static
# library installed under PREFIX (include/, lib/libsodium.a). Debian ships no
# mingw-w64 build of it. Run as a script:
#   cmake -DPREFIX=DIR -DCC=x86_64-w64-mingw32-gcc-posix -P libsodium_mingw_build.cmake
# The source comes through apt with a configuration of this build's own (its
# own source list, state and cache in PREFIX.work), so the machine's package
# sources stay as they are; apt checks the files against Debian's signed
# index. Nothing is done when PREFIX already holds the library.
foreach(input PREFIX CC)
  if(NOT ${input})
    message(FATAL_ERROR "libsodium_mingw_build.cmake needs -D${input}=")
  endif()
endforeach()
set(WORK ${PREFIX}.work)
set(library ${PREFIX}/lib/libsodium.a)
set(header ${PREFIX}/include/sodium.h)

file(MAKE_DIRECTORY ${WORK})
# Two builds that configure at the same time wait for each other here.
file(LOCK ${WORK}/.lock GUARD PROCESS TIMEOUT 1200 RESULT_VARIABLE locked)
if(NOT locked EQUAL 0)
  message(FATAL_ERROR "libsodium for Windows: ${WORK} stays locked")
endif()
if(EXISTS ${library} AND EXISTS ${header})
  return()
endif()

function(run what)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${step_dir} RESULT_VARIABLE status
                  OUTPUT_FILE ${WORK}/${what}.log ERROR_FILE ${WORK}/${what}.log)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "libsodium for Windows: ${what} failed, see ${WORK}/${what}.log")
  endif()
endfunction()

# The private apt configuration: source entries only, for the release that
# the build machine runs.
set(apt ${WORK}/apt)
file(REMOVE_RECURSE ${apt} ${WORK}/source)
file(MAKE_DIRECTORY ${apt}/state/lists/partial ${apt}/cache/archives/partial ${WORK}/source)
set(keyring /usr/share/keyrings/debian-archive-keyring.gpg)
file(WRITE ${apt}/sources.list
  "deb-src [signed-by=${keyring}] http://deb.debian.org/debian bookworm main\n"
  "deb-src [signed-by=${keyring}] http://deb.debian.org/debian bookworm-updates main\n"
  "deb-src [signed-by=${keyring}] http://deb.debian.org/debian-security bookworm-security main\n")
set(apt_options -q -o Dir::Etc::SourceList=${apt}/sources.list -o Dir::Etc::SourceParts=/dev/null
    -o Dir::State=${apt}/state -o Dir::Cache=${apt}/cache -o APT::Sandbox::User=root)

set(step_dir ${WORK})
run(apt-update apt-get ${apt_options} update)
set(step_dir ${WORK}/source)
run(apt-source apt-get ${apt_options} source --download-only libsodium)
file(GLOB dsc ${WORK}/source/libsodium_*.dsc)
list(LENGTH dsc found)
if(NOT found EQUAL 1)
  message(FATAL_ERROR "libsodium for Windows: expected one libsodium_*.dsc in ${WORK}/source")
endif()
run(unpack dpkg-source -x ${dsc} tree)

set(step_dir ${WORK}/source/tree)
cmake_host_system_information(RESULT cores QUERY NUMBER_OF_PHYSICAL_CORES)
if(cores GREATER 4)
  set(cores 4)
endif()
run(autoreconf autoreconf -fi)
run(configure ./configure --host=x86_64-w64-mingw32 --disable-shared --enable-static --disable-dependency-tracking
    --prefix=${PREFIX} CC=${CC} CFLAGS=-O2)
run(make make -j${cores})
run(install make install)
if(NOT EXISTS ${library} OR NOT EXISTS ${header})
  message(FATAL_ERROR "libsodium for Windows: ${library} was not installed")
endif()
file(REMOVE_RECURSE ${apt} ${WORK}/source)
message(STATUS "libsodium for Windows: ${library}")
