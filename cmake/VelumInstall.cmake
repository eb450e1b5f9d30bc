# SPDX-License-Identifier: MIT
# Headers, both libraries, the CMake package velum and the pkg-config files.
# Components follow the Debian packages (VelumPackage.cmake): each shared library is a
# runtime component of its own, and everything a build needs is in "dev".
include(CMakePackageConfigHelpers)

set(VELUM_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/velum)

# One export set per library, so that a consumer of CUnweave alone needs no CFITSIO.
foreach(library StarPlate Unweave)
    string(TOLOWER c${library} component)
    install(TARGETS C${library}
        EXPORT velum${library}Targets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${component}
            NAMELINK_COMPONENT dev
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${component}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
    install(EXPORT velum${library}Targets
        NAMESPACE velum::
        DESTINATION ${VELUM_CMAKE_DIR}
        COMPONENT dev)
endforeach()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/velum
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
    COMPONENT dev
    FILES_MATCHING PATTERN "*.h")

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/velumConfig.cmake.in
    ${PROJECT_BINARY_DIR}/velumConfig.cmake
    INSTALL_DESTINATION ${VELUM_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/velumConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/velumConfig.cmake
              ${PROJECT_BINARY_DIR}/velumConfigVersion.cmake
    DESTINATION ${VELUM_CMAKE_DIR}
    COMPONENT dev)

# pkg-config files locate the prefix from their own place, so a staged or moved install works.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(VELUM_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
    file(RELATIVE_PATH velum_pc_up "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
    string(REGEX REPLACE "/$" "" velum_pc_up "${velum_pc_up}")
    set(VELUM_PC_PREFIX "\${pcfiledir}/${velum_pc_up}")
endif()
set(velum_pc_files velum-starplate velum-unweave)

# Windows has no system CFITSIO: the one the build used goes into the prefix beside our DLLs, so
# that CStarPlate.dll and its clients load the same single copy.
if(WIN32)
    install(FILES ${VELUM_CFITSIO_DLL} DESTINATION ${CMAKE_INSTALL_BINDIR})
    install(FILES ${CFITSIO_LINK_LIBRARIES} DESTINATION ${CMAKE_INSTALL_LIBDIR})
    foreach(header fitsio.h longnam.h)
        install(FILES ${CFITSIO_INCLUDEDIR}/${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
    endforeach()
    list(APPEND velum_pc_files cfitsio)
endif()

foreach(pc ${velum_pc_files})
    configure_file(${PROJECT_SOURCE_DIR}/cmake/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT dev)
endforeach()
