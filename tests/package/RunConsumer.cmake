# SPDX-License-Identifier: MIT
# Cross-built (TOOLCHAIN set), the client and the plug-in are built for the target as well and
# run through EMULATOR, with the prefix's DLLs copied beside them as a Windows client ships them.
# A Windows prefix carries its own CFITSIO; other targets find theirs in TARGET_PREFIXES, as a
# Linux client finds the system's.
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
set(link_flags "${flags}")
set(windows OFF)
if(TARGET_SYSTEM STREQUAL "Windows")
    set(windows ON)
endif()
# bare_args: the prefix alone, where CFITSIO must not be in sight.
set(target_args "")
set(bare_args "")
set(libraries ${prefix})
if(TOOLCHAIN)
    set(bare_args -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -DVELUM_TARGET_PREFIXES=${prefix})
    set(target_args ${bare_args})
    if(windows)
        # As the toolchain links: no runtime DLLs of the compiler beside the programs.
        string(APPEND link_flags " -static")
    else()
        list(APPEND libraries ${TARGET_PREFIXES})
        # A list on the command line would come apart on its way through run().
        file(WRITE ${WORK_DIR}/roots.cmake
            "set(VELUM_TARGET_PREFIXES \"${libraries}\" CACHE STRING \"\")\n")
        set(target_args -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -C ${WORK_DIR}/roots.cmake)
    endif()
endif()
file(GLOB prefix_dlls ${prefix}/bin/*.dll)

# Runs a client of the prefix, on the target where there is one.
function(run_client label program)
    get_filename_component(dir ${program} DIRECTORY)
    if(prefix_dlls)
        file(COPY ${prefix_dlls} DESTINATION ${dir})
    endif()
    execute_process(COMMAND ${EMULATOR} ${program} ${ARGN}
        RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "consumer (${label}) failed (${rc}):\n${out}")
    endif()
endfunction()

run(${CMAKE_COMMAND} -S ${CONSUMER_SOURCE_DIR} -B ${WORK_DIR}/cmake-build
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX_COMPILER} ${target_args}
    "-DCMAKE_CXX_FLAGS=${flags}" "-DCMAKE_EXE_LINKER_FLAGS=${link_flags}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)

# The template plug-in, built on its own against the installed header, in a folder of its own.
# It asks for the unweave component only, so it must configure where pkg-config finds no
# CFITSIO; a consumer of starplate must be refused there with the reason. A Windows prefix
# carries its own CFITSIO, which leaves that refusal no case there.
file(MAKE_DIRECTORY ${WORK_DIR}/no-pc)
set(no_cfitsio ${CMAKE_COMMAND} -E env --unset=PKG_CONFIG_PATH PKG_CONFIG_LIBDIR=${WORK_DIR}/no-pc)
run(${no_cfitsio} ${CMAKE_COMMAND} -S ${PLUGIN_SOURCE_DIR} -B ${WORK_DIR}/plugin-build
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX_COMPILER} ${bare_args}
    "-DCMAKE_CXX_FLAGS=${flags}" "-DCMAKE_MODULE_LINKER_FLAGS=${link_flags}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/plugin-build)
if(NOT windows)
    execute_process(COMMAND ${no_cfitsio} ${CMAKE_COMMAND} -S ${CONSUMER_SOURCE_DIR}
            -B ${WORK_DIR}/no-cfitsio-build -DCMAKE_PREFIX_PATH=${prefix}
            -DCMAKE_CXX_COMPILER=${CXX_COMPILER} ${bare_args}
        RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(rc EQUAL 0 OR NOT out MATCHES "velum::CStarPlate needs CFITSIO")
        message(FATAL_ERROR "find_package(velum) without CFITSIO did not fail with the reason "
            "(${rc}):\n${out}")
    endif()
endif()
file(GLOB plugin_files ${WORK_DIR}/plugin-build/*${MODULE_SUFFIX})
if(NOT plugin_files)
    message(FATAL_ERROR "the template plug-in build made no library")
endif()
file(MAKE_DIRECTORY ${WORK_DIR}/plugins)
file(COPY ${plugin_files} DESTINATION ${WORK_DIR}/plugins)

file(MAKE_DIRECTORY ${WORK_DIR}/run)
run_client(find_package ${WORK_DIR}/cmake-build/velum_consumer${EXE_SUFFIX}
    ${WORK_DIR}/run/consumer.fits ${WORK_DIR}/plugins)

# The same client through the pkg-config files.
set(pcdirs "")
foreach(root ${libraries})
    file(GLOB dirs ${root}/lib*/pkgconfig ${root}/lib/*/pkgconfig)
    list(APPEND pcdirs ${dirs})
endforeach()
string(REPLACE ";" ":" pcpath "${pcdirs}")
set(ENV{PKG_CONFIG_PATH} "${pcpath}")
if(TOOLCHAIN)
    # The prefix alone: nothing of the build machine's.
    set(ENV{PKG_CONFIG_LIBDIR} "${pcpath}")
endif()
execute_process(COMMAND pkg-config --cflags --libs velum-starplate velum-unweave
    RESULT_VARIABLE rc OUTPUT_VARIABLE pcflags ERROR_VARIABLE err OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "pkg-config failed: ${err}")
endif()
separate_arguments(pcflags UNIX_COMMAND "${pcflags}")
separate_arguments(sanflags UNIX_COMMAND "${link_flags}")
file(MAKE_DIRECTORY ${WORK_DIR}/pc-build)
set(pc_consumer ${WORK_DIR}/pc-build/pc_consumer${EXE_SUFFIX})
if(windows)
    # -static links the compiler's runtime in; our libraries and CFITSIO stay DLLs.
    list(PREPEND pcflags -Wl,-Bdynamic)
    list(APPEND pcflags -Wl,-Bstatic)
endif()
run(${CXX_COMPILER} -std=c++17 ${sanflags} ${CONSUMER_SOURCE_DIR}/main.cpp -o ${pc_consumer}
    ${pcflags})
set(libdirs "")
foreach(root ${libraries})
    list(APPEND libdirs ${root}/lib ${root}/lib64)
endforeach()
string(REPLACE ";" ":" libdirs "${libdirs}")
set(ENV{LD_LIBRARY_PATH} "${libdirs}:$ENV{LD_LIBRARY_PATH}")
run_client(pkg-config ${pc_consumer} ${WORK_DIR}/run/pc.fits)
