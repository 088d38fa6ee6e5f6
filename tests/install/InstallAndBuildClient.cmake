# cmake -DBUILD_DIR=... -DWORK_DIR=... -DCLIENT_DIR=... -DVERSION=... [-DCLIENT_FLAGS=...]
#       [-DCLIENT_LINK_FLAGS=...] -P InstallAndBuildClient.cmake
# Installs the build into a fresh prefix, builds a client against it from outside the tree
# with find_package, and runs it; the installed programs, headers and packages all say VERSION,
# the project's. The flags are the build's own (a sanitizer build's client
# needs its runtime too).
file(REMOVE_RECURSE ${WORK_DIR})
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}")
  endif()
  message(STATUS "${out}")
endfunction()
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/prefix)
# The installed command finds the installed store.
run(${WORK_DIR}/prefix/bin/telvane --help)
foreach(program telvane vexa-sim)
  execute_process(COMMAND ${WORK_DIR}/prefix/bin/${program} --version OUTPUT_VARIABLE said)
  if(NOT said STREQUAL "${program} ${VERSION}\n")
    message(FATAL_ERROR "${program} --version said '${said}', not ${VERSION}")
  endif()
endforeach()
run(${CMAKE_COMMAND} -S ${CLIENT_DIR} -B ${WORK_DIR}/client -G Ninja
    -DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix "-DCMAKE_CXX_FLAGS=${CLIENT_FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${CLIENT_LINK_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/client)
run(${WORK_DIR}/client/store_client)
file(REMOVE_RECURSE ${WORK_DIR})
