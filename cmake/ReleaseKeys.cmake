# The Ed25519 public keys whose signatures self-update accepts, built into the
# program. Give the real keys, in hexadecimal as "qvrelay release-key
# generate" prints them, separated by ";": a build that lists old and new
# keys accepts both while a key is rotated, a later one only the new.
set(QV_RELEASE_KEYS "" CACHE STRING "Ed25519 release public keys (64 hex digits each, ;-separated) updates must be signed with")
# Tests sign releases themselves, with a key made for this build folder; no
# real release may ever trust it, so an optimised build asks for it by name.
option(QV_TEST_RELEASE_KEY "Trust a release key generated into this build folder (for tests only)" OFF)

set(QV_TEST_RELEASE_KEY_FILE "")
if(QV_RELEASE_KEYS STREQUAL "")
  if(CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT QV_TEST_RELEASE_KEY)
    message(FATAL_ERROR "no release key: set -DQV_RELEASE_KEYS=<public key hex>[;...] (made by "
                        "\"qvrelay release-key generate\"), or -DQV_TEST_RELEASE_KEY=ON for a build that "
                        "only tests may use")
  endif()
  set(QV_TEST_RELEASE_KEY_FILE "${CMAKE_BINARY_DIR}/test-release-key/release.key")
  find_program(OPENSSL_PROGRAM openssl REQUIRED)
  if(NOT EXISTS "${QV_TEST_RELEASE_KEY_FILE}")
    file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/test-release-key")
    execute_process(COMMAND "${OPENSSL_PROGRAM}" genpkey -algorithm ED25519 -out "${QV_TEST_RELEASE_KEY_FILE}"
                    RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "openssl could not make the test release key")
    endif()
  endif()
  execute_process(COMMAND "${OPENSSL_PROGRAM}" pkey -in "${QV_TEST_RELEASE_KEY_FILE}" -pubout -outform DER
                          -out "${CMAKE_BINARY_DIR}/test-release-key/release.pub.der"
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "openssl could not read ${QV_TEST_RELEASE_KEY_FILE}")
  endif()
  # The DER public key is a fixed 12-byte prefix and the 32 raw key bytes.
  file(READ "${CMAKE_BINARY_DIR}/test-release-key/release.pub.der" der HEX)
  string(SUBSTRING "${der}" 24 64 test_key)
  set(qv_trusted_release_keys "${test_key}")
  if(CMAKE_BUILD_TYPE STREQUAL "Release")
    message(WARNING "this build trusts only a test release key (${QV_TEST_RELEASE_KEY_FILE}): never ship it")
  endif()
else()
  set(qv_trusted_release_keys "${QV_RELEASE_KEYS}")
  string(REPLACE "," ";" qv_trusted_release_keys "${qv_trusted_release_keys}")
endif()

foreach(key IN LISTS qv_trusted_release_keys)
  if(NOT key MATCHES "^[0-9a-fA-F]+$")
    message(FATAL_ERROR "release key \"${key}\" is not hexadecimal")
  endif()
  string(LENGTH "${key}" key_length)
  if(NOT key_length EQUAL 64)
    message(FATAL_ERROR "release key \"${key}\" is not 32 bytes (64 hex digits)")
  endif()
endforeach()
