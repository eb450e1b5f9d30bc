# SPDX-License-Identifier: MIT
# Debian packages through CPack: a runtime package per shared library, named after its
# SONAME as Debian names library packages, and one development package. Configure with
# -DCMAKE_INSTALL_PREFIX=/usr so that the libraries land in Debian's multiarch folder, then
# run cpack in the build folder.
set(VELUM_PACKAGE_MAINTAINER "velum developers <velum@velum.invalid>" CACHE STRING
    "Maintainer field of the Debian packages")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velum)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${VELUM_PACKAGE_MAINTAINER})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL cstarplate cunweave dev)
if(VELUM_TOOLS)
    list(APPEND CPACK_COMPONENTS_ALL tools)
endif()
if(VELUM_PYTHON)
    list(APPEND CPACK_COMPONENTS_ALL python)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
# Library dependencies (CFITSIO's runtime package among them) come from dpkg-shlibdeps, so
# they name whatever the distribution built against calls itself.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)

set(velum_soversion ${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_CSTARPLATE_PACKAGE_NAME libcstarplate${velum_soversion})
set(CPACK_DEBIAN_CUNWEAVE_PACKAGE_NAME libcunweave${velum_soversion})
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libvelum-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DEPENDS cstarplate cunweave)
# The CMake package finds CFITSIO through pkg-config.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libcfitsio-dev, pkg-config")

# dpkg-shlibdeps must find the libraries of this build, packaged beside the programs that link
# them; the dependency on their packages comes from the component dependencies.
get_target_property(velum_starplate_dir CStarPlate BINARY_DIR)
get_target_property(velum_unweave_dir CUnweave BINARY_DIR)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${velum_starplate_dir} ${velum_unweave_dir})

# The command-line tools, with the library of this very build.
if(VELUM_TOOLS)
    set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME velum-tools)
    set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION science)
    set(CPACK_COMPONENT_TOOLS_DEPENDS cstarplate)
endif()

# The Python module: built for one interpreter version (its file name says which), and linked
# against the libraries of this very build.
if(VELUM_PYTHON)
    set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-velum)
    set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
    set(CPACK_COMPONENT_PYTHON_DEPENDS cstarplate cunweave)
    string(REGEX MATCH "^[0-9]+" velum_python_major ${VELUM_PYTHON_VERSION})
    string(REGEX MATCH "[0-9]+$" velum_python_minor ${VELUM_PYTHON_VERSION})
    math(EXPR velum_python_next "${velum_python_minor} + 1")
    set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
        "python3 (>= ${VELUM_PYTHON_VERSION}~), python3 (<< ${velum_python_major}.${velum_python_next}), python3-numpy")
endif()

# Debian wants an ldconfig trigger instead of maintainer scripts that run ldconfig, and
# CPack writes such scripts unless the package brings its own.
foreach(component cstarplate cunweave)
    string(TOUPPER ${component} upper)
    set(CPACK_DEBIAN_${upper}_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers
        ${PROJECT_SOURCE_DIR}/cmake/debian/postinst ${PROJECT_SOURCE_DIR}/cmake/debian/postrm)
endforeach()

set(CPACK_COMPONENT_CSTARPLATE_DESCRIPTION "FITS image files for camera acquisition
CStarPlate creates, opens, reads and writes FITS files through CFITSIO:
2-D images and 3-D cubes of unsigned 16- or 32-bit pixels, header
keywords, runs of pixels, sub-images and single frames.")
set(CPACK_COMPONENT_CUNWEAVE_DESCRIPTION "multi-amplifier readout reordering
CUnweave puts the samples of a multi-amplifier detector readout back
into row-major image order, in place, with built-in reorderings for
split, quadrant and striped readouts and custom ones from plug-in
libraries loaded at run time.")
set(CPACK_COMPONENT_DEV_DESCRIPTION "development files for CStarPlate and CUnweave
The headers of both libraries and of the CUnweave plug-in contract, the
CMake package velum (velum::CStarPlate, velum::CUnweave) and the
pkg-config files velum-starplate and velum-unweave.")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "command-line check and repair of FITS files
velum-check reports a FITS file's HDUs, the frames of a data cube, its
CHECKSUM and DATASUM, and what a writer that died leaves behind (bytes
that no header counts, a fill that is not zeros), and with --repair mends
the file as a read-write open of CStarPlate does.")
set(CPACK_COMPONENT_PYTHON_DESCRIPTION "FITS image files and readout reordering for Python
The module velum brings CStarPlate and CUnweave to numpy arrays: FITS
images and cubes of unsigned 16- or 32-bit pixels read and written as
arrays, and multi-amplifier readouts reordered in place.")

# Every package carries its copyright file and a changelog in its own doc folder; only
# a packaging install puts them there, a plain install leaves them out.
string(TIMESTAMP VELUM_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(velum_deb_dir ${PROJECT_BINARY_DIR}/debian)
foreach(component IN LISTS CPACK_COMPONENTS_ALL)
    string(TOUPPER ${component} upper)
    set(VELUM_DEB_PACKAGE ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
    set(dir ${velum_deb_dir}/${VELUM_DEB_PACKAGE})
    configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${dir}/changelog @ONLY)
    execute_process(COMMAND gzip -9nf ${dir}/changelog RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "gzip failed on ${dir}/changelog")
    endif()
    install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${dir}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${VELUM_DEB_PACKAGE}
        COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

include(CPack)
