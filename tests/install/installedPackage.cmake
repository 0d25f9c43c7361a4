# Installs the build into a scratch prefix and uses it as a library user would: a small program
# built against it through find_package and through pkg-config, and run; the installed programs
# start from there. Run as a test: cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DSCRATCH=... -DCXX=...
# [-DFLAGS=...] -P installedPackage.cmake
set(prefix ${SCRATCH}/prefix)
separate_arguments(flags UNIX_COMMAND "${FLAGS}")

# Runs the command; a failure ends the test with its output.
function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${out}\n${err}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

function(expect_output program)
  run("running ${program}" ${program})
  if(NOT output MATCHES "the installed library parsed 4.1.2")
    message(FATAL_ERROR "${program} printed:\n${output}")
  endif()
endfunction()

file(REMOVE_RECURSE ${SCRATCH})
run("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

foreach(program drctl hubsim)
  run("installed ${program} --help" ${prefix}/bin/${program} --help)
endforeach()

run("configuring the find_package consumer" ${CMAKE_COMMAND} -S ${SOURCE_DIR}/consumer -B ${SCRATCH}/consumer
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${FLAGS}" -DCMAKE_BUILD_TYPE=Debug)
run("building the find_package consumer" ${CMAKE_COMMAND} --build ${SCRATCH}/consumer)
expect_output(${SCRATCH}/consumer/consumer)

file(GLOB_RECURSE pcFiles ${prefix}/*/tandrel-dr-common.pc)
if(NOT pcFiles)
  message(FATAL_ERROR "no tandrel-dr-common.pc under ${prefix}")
endif()
list(GET pcFiles 0 pcFile)
get_filename_component(pcDir ${pcFile} DIRECTORY)
set(pkgConfig ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${pcDir} pkg-config)
run("pkg-config --cflags --libs" ${pkgConfig} --cflags --libs tandrel-dr-common)
separate_arguments(pcFlags UNIX_COMMAND "${output}")
run("pkg-config --variable=libdir" ${pkgConfig} --variable=libdir tandrel-dr-common)
string(STRIP "${output}" libdir)
run("building the pkg-config consumer" ${CXX} -std=c++20 ${flags} ${SOURCE_DIR}/consumer/main.cpp ${pcFlags}
    -Wl,-rpath,${libdir} -o ${SCRATCH}/consumer-pkg-config)
expect_output(${SCRATCH}/consumer-pkg-config)
