# The server's build-time limits: CMake cache values, checked here and compiled into the library
# as constants through the generated header build_settings.h (src/build_settings.h.in).
#
# Each is a whole number from 1 to 4294967295: the constants are 32-bit unsigned, and a zero
# would mean no handler, no time to read a request or wait for a reply, or no message at all.

function(sealpipe_limit name default description)
  set(${name} ${default} CACHE STRING "${description} (1 to 4294967295)")
  set(value "${${name}}")
  string(LENGTH "${value}" digits)
  # Equal lengths compare as numbers when compared as strings.
  if(NOT value MATCHES "^[1-9][0-9]*$" OR digits GREATER 10
     OR (digits EQUAL 10 AND value STRGREATER "4294967295"))
    message(FATAL_ERROR "${name} must be a whole number from 1 to 4294967295 (got '${value}')")
  endif()
endfunction()

sealpipe_limit(SEALPIPE_MAX_HANDLERS 256
  "Connections one server handles at once")
sealpipe_limit(SEALPIPE_REQUEST_TIMEOUT_MS 10000
  "Milliseconds a server waits for the whole of a request once a client has connected")
sealpipe_limit(SEALPIPE_REPLY_TIMEOUT_MS 30000
  "Milliseconds a client waits for a reply once its request is written")
sealpipe_limit(SEALPIPE_MAX_MESSAGE_BYTES 16777216
  "Largest message, in bytes, that a server or a client takes in")

# How long a sender keeps its sealed credential before sealing it again; 0 seals it afresh for
# every message. Not a limit like the ones above, so 0 is allowed.
set(SEALPIPE_CREDENTIAL_REUSE_MS 60000 CACHE STRING
    "Milliseconds a sender reuses its sealed credential; 0 seals it for every message (0 to 4294967295)")
string(LENGTH "${SEALPIPE_CREDENTIAL_REUSE_MS}" sealpipe_reuse_digits)
if(NOT SEALPIPE_CREDENTIAL_REUSE_MS MATCHES "^(0|[1-9][0-9]*)$" OR sealpipe_reuse_digits GREATER 10
   OR (sealpipe_reuse_digits EQUAL 10 AND SEALPIPE_CREDENTIAL_REUSE_MS STRGREATER "4294967295"))
  message(FATAL_ERROR "SEALPIPE_CREDENTIAL_REUSE_MS must be a whole number from 0 to 4294967295 "
                      "(got '${SEALPIPE_CREDENTIAL_REUSE_MS}')")
endif()
