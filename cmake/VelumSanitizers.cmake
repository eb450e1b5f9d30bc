# SPDX-License-Identifier: MIT
# Applied to every target of the build, test plug-ins included, so that a
# sanitized test never loads an unsanitized library of ours.
if(VELUM_SANITIZE)
    add_compile_options(-fsanitize=${VELUM_SANITIZE} -fno-omit-frame-pointer
                        -fno-sanitize-recover=all)
    add_link_options(-fsanitize=${VELUM_SANITIZE})
endif()
