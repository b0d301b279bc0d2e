# Empties the fake Linear's request log before the tests that append to it:
# the file LINEAR_FAKE_REQUEST_LOG names when set, else LOG.
if(NOT "$ENV{LINEAR_FAKE_REQUEST_LOG}" STREQUAL "")
  set(LOG "$ENV{LINEAR_FAKE_REQUEST_LOG}")
endif()
file(REMOVE "${LOG}")
