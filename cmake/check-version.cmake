# SPDX-License-Identifier: MIT
# ctest build.version-identity: the daemon's binary carries the project's version
# and remotefs-peer --version prints it.
#   cmake -DDAEMON=... -DPEER_TOOL=... -DVERSION=X.Y.Z -P check-version.cmake
file(STRINGS ${DAEMON} tags REGEX "^morvash-remotefs version ")
if(NOT tags STREQUAL "morvash-remotefs version ${VERSION}")
    message(FATAL_ERROR "${DAEMON} carries '${tags}', not 'morvash-remotefs version ${VERSION}'")
endif()
execute_process(COMMAND ${PEER_TOOL} --version OUTPUT_VARIABLE printed RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT printed STREQUAL "remotefs-peer ${VERSION}\n")
    message(FATAL_ERROR "remotefs-peer --version exited ${status} printing '${printed}', "
                        "not 'remotefs-peer ${VERSION}'")
endif()
