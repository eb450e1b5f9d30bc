# SPDX-License-Identifier: MIT
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}")
    endif()
endfunction()

run(${CMAKE_COMMAND} --install ${VELUM_BUILD_DIR} --prefix ${prefix})

set(flags "")
if(SANITIZE)
    set(flags "-fsanitize=${SANITIZE}")
endif()

run(${CMAKE_COMMAND} -S ${CONSUMER_SOURCE_DIR} -B ${WORK_DIR}/cmake-build
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    "-DCMAKE_CXX_FLAGS=${flags}" "-DCMAKE_EXE_LINKER_FLAGS=${flags}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)

# The template plug-in, built on its own against the installed header, in a folder of its own.
# It asks for the unweave component only, so it must configure where pkg-config finds no
# CFITSIO; a consumer of starplate must be refused there with the reason.
file(MAKE_DIRECTORY ${WORK_DIR}/no-pc)
set(no_cfitsio ${CMAKE_COMMAND} -E env --unset=PKG_CONFIG_PATH PKG_CONFIG_LIBDIR=${WORK_DIR}/no-pc)
run(${no_cfitsio} ${CMAKE_COMMAND} -S ${PLUGIN_SOURCE_DIR} -B ${WORK_DIR}/plugin-build
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    "-DCMAKE_CXX_FLAGS=${flags}" "-DCMAKE_MODULE_LINKER_FLAGS=${flags}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/plugin-build)
execute_process(COMMAND ${no_cfitsio} ${CMAKE_COMMAND} -S ${CONSUMER_SOURCE_DIR}
        -B ${WORK_DIR}/no-cfitsio-build -DCMAKE_PREFIX_PATH=${prefix}
        -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(rc EQUAL 0 OR NOT out MATCHES "velum::CStarPlate needs CFITSIO")
    message(FATAL_ERROR "find_package(velum) without CFITSIO did not fail with the reason "
        "(${rc}):\n${out}")
endif()
file(GLOB plugin_files ${WORK_DIR}/plugin-build/*.so)
if(NOT plugin_files)
    message(FATAL_ERROR "the template plug-in build made no library")
endif()
file(MAKE_DIRECTORY ${WORK_DIR}/plugins)
file(COPY ${plugin_files} DESTINATION ${WORK_DIR}/plugins)

file(MAKE_DIRECTORY ${WORK_DIR}/run)
execute_process(
    COMMAND ${WORK_DIR}/cmake-build/velum_consumer ${WORK_DIR}/run/consumer.fits ${WORK_DIR}/plugins
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "consumer (find_package) failed (${rc}):\n${out}")
endif()

# The same client through the pkg-config files.
file(GLOB pcdirs ${prefix}/lib*/pkgconfig ${prefix}/lib/*/pkgconfig)
string(REPLACE ";" ":" pcpath "${pcdirs}")
set(ENV{PKG_CONFIG_PATH} "${pcpath}")
execute_process(COMMAND pkg-config --cflags --libs velum-starplate velum-unweave
    RESULT_VARIABLE rc OUTPUT_VARIABLE pcflags ERROR_VARIABLE err OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "pkg-config failed: ${err}")
endif()
separate_arguments(pcflags UNIX_COMMAND "${pcflags}")
separate_arguments(sanflags UNIX_COMMAND "${flags}")
file(GLOB libdirs ${prefix}/lib*)
run(${CXX_COMPILER} -std=c++17 ${sanflags} ${CONSUMER_SOURCE_DIR}/main.cpp -o ${WORK_DIR}/pc_consumer
    ${pcflags})
set(ENV{LD_LIBRARY_PATH} "${prefix}/lib:${prefix}/lib64:$ENV{LD_LIBRARY_PATH}")
execute_process(COMMAND ${WORK_DIR}/pc_consumer ${WORK_DIR}/run/pc.fits
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "consumer (pkg-config) failed (${rc}):\n${out}")
endif()
