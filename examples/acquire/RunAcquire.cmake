# SPDX-License-Identifier: MIT
# Runs acquire and checks its exit code, its output and the files it wrote.
#   PROGRAM, ARGS ("|"-separated), EXPECT_CODE; EMULATOR (runs PROGRAM) when cross-built;
#   optional EXPECT_STDOUT / EXPECT_STDERR (regular expressions), EXPECT_STDERR_LINE (stderr
#   is one line), NO_FILE (a file or folder that must not exist afterwards), EXPECT_PNGS
#   ("|"-separated) with PNG_WIDTH and PNG_HEIGHT.
string(REPLACE "|" ";" args "${ARGS}")
if(NO_FILE)
    file(REMOVE_RECURSE ${NO_FILE})
endif()
foreach(png ${EXPECT_PNGS})
    file(REMOVE ${png})
endforeach()
execute_process(COMMAND ${EMULATOR} ${PROGRAM} ${args}
    RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)

set(shown "exit code ${code}\nstdout:\n${out}\nstderr:\n${err}")
if(NOT code STREQUAL EXPECT_CODE)
    message(FATAL_ERROR "expected exit code ${EXPECT_CODE}, got ${shown}")
endif()
if(DEFINED EXPECT_STDOUT AND NOT out MATCHES "${EXPECT_STDOUT}")
    message(FATAL_ERROR "stdout does not match '${EXPECT_STDOUT}': ${shown}")
endif()
if(DEFINED EXPECT_STDERR AND NOT err MATCHES "${EXPECT_STDERR}")
    message(FATAL_ERROR "stderr does not match '${EXPECT_STDERR}': ${shown}")
endif()
if(EXPECT_STDERR_LINE AND NOT err MATCHES "^acquire: [^\n]+\n$")
    message(FATAL_ERROR "stderr is not one line starting 'acquire: ': ${shown}")
endif()
if(NO_FILE AND EXISTS ${NO_FILE})
    message(FATAL_ERROR "${NO_FILE} was written: ${shown}")
endif()

string(REPLACE "|" ";" pngs "${EXPECT_PNGS}")
foreach(png ${pngs})
    if(NOT EXISTS ${png})
        message(FATAL_ERROR "${png} was not written: ${shown}")
    endif()
    # Signature (8 bytes), IHDR length and type (8), then width and height, big-endian.
    file(READ ${png} head LIMIT 24 HEX)
    string(SUBSTRING "${head}" 0 16 signature)
    string(SUBSTRING "${head}" 24 8 chunk)
    string(SUBSTRING "${head}" 32 8 width_hex)
    string(SUBSTRING "${head}" 40 8 height_hex)
    math(EXPR width "0x${width_hex}")
    math(EXPR height "0x${height_hex}")
    if(NOT signature STREQUAL "89504e470d0a1a0a" OR NOT chunk STREQUAL "49484452")
        message(FATAL_ERROR "${png} is not a PNG file")
    endif()
    if(NOT width EQUAL PNG_WIDTH OR NOT height EQUAL PNG_HEIGHT)
        message(FATAL_ERROR "${png} is ${width} x ${height}, not ${PNG_WIDTH} x ${PNG_HEIGHT}")
    endif()
endforeach()
