# Fails when the program names a test-only setting (every one begins with BREV_TEST_).
file(STRINGS "${PROGRAM}" hits REGEX "BREV_TEST_")
if(hits)
  message(FATAL_ERROR "${PROGRAM} was built without test hooks but names a test setting: ${hits}")
endif()
