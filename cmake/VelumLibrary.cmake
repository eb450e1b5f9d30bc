# SPDX-License-Identifier: MIT
# One of the project's shared libraries, from the sources of the current folder and its
# platform layer (platform/PlatformPosix.cpp or platform/PlatformWin32.cpp). The sources build
# once as an object library named <objects>: the shared library links them, and internal tests
# can link them too, since a test cannot reach symbols hidden in the .so.
#   velum_library(<name> <objects> SOURCES ... [OBJECT_LIBS ...] [PUBLIC_LIBS ...]
#                 [PRIVATE_LIBS ...])
# OBJECT_LIBS are what the objects need (and pass on to what links them); PUBLIC_LIBS and
# PRIVATE_LIBS are the shared library's own.
function(velum_library name objects)
    cmake_parse_arguments(ARG "" "" "SOURCES;OBJECT_LIBS;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
    if(WIN32)
        set(platform platform/PlatformWin32.cpp)
    else()
        set(platform platform/PlatformPosix.cpp)
    endif()
    add_library(${objects} OBJECT ${ARG_SOURCES} ${platform})
    set_target_properties(${objects} PROPERTIES
        POSITION_INDEPENDENT_CODE ON
        CXX_VISIBILITY_PRESET hidden
        VISIBILITY_INLINES_HIDDEN ON)
    target_compile_definitions(${objects} PRIVATE ${name}_EXPORTS)
    target_include_directories(${objects}
        PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
        PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/common)
    target_link_libraries(${objects} PUBLIC ${ARG_OBJECT_LIBS})
    velum_warnings(${objects})

    add_library(${name} SHARED $<TARGET_OBJECTS:${objects}>)
    add_library(velum::${name} ALIAS ${name})
    target_include_directories(${name} PUBLIC
        $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
        $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
    target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
    target_compile_features(${name} PUBLIC cxx_std_17)
    set_target_properties(${name} PROPERTIES
        VERSION ${PROJECT_VERSION}
        SOVERSION ${PROJECT_VERSION_MAJOR}
        EXPORT_NAME ${name})
    if(WIN32)
        # <name>.dll, as Windows names libraries, not mingw's lib<name>.dll.
        set_target_properties(${name} PROPERTIES PREFIX "")
    endif()
endfunction()
