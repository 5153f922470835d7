# SPDX-License-Identifier: MIT
# Stands in for a test whose program is missing on this machine: the test is
# still counted, and fails with one line naming what it needs.
# Run by CTest: cmake -DTEST=... -DNEEDS=... -DPACKAGES=... -P missing_tool.cmake
message(FATAL_ERROR "${TEST} cannot run: it needs ${NEEDS} (scripts/setup ${PACKAGES} installs it)")
