# SPDX-License-Identifier: MIT
# The API reference: `cmake --build <dir> --target docs` writes <dir>/docs/html/index.html.
# With VELUM_WERROR every Doxygen warning (an undocumented member, a broken reference)
# fails the target.
find_package(Doxygen QUIET)
if(NOT DOXYGEN_FOUND)
    return()
endif()
set(VELUM_DOCS_DIR ${PROJECT_BINARY_DIR}/docs)
if(VELUM_WERROR)
    set(VELUM_DOCS_WARN_AS_ERROR FAIL_ON_WARNINGS)
else()
    set(VELUM_DOCS_WARN_AS_ERROR NO)
endif()
configure_file(${PROJECT_SOURCE_DIR}/docs/Doxyfile.in ${VELUM_DOCS_DIR}/Doxyfile @ONLY)
# Doxygen takes a second over four headers, so the target simply runs every time.
add_custom_target(docs
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${VELUM_DOCS_DIR}/html
    COMMAND Doxygen::doxygen ${VELUM_DOCS_DIR}/Doxyfile
    COMMENT "API reference in ${VELUM_DOCS_DIR}/html"
    VERBATIM)
