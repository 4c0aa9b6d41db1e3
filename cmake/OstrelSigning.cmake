# The Ed25519 key pair that signs the executable, and the public key the build carries.
#
# OSTREL_SIGNING_KEY_DIR   where the development key pair lives (made once, kept outside the
#                          source tree, shared by every build folder of this user)
# OSTREL_PUBLISHER_KEY     the public key (64 hex digits) an update must be signed with; empty
#                          means the development key's public half
include_guard(GLOBAL)

if(DEFINED ENV{XDG_CONFIG_HOME} AND NOT "$ENV{XDG_CONFIG_HOME}" STREQUAL "")
  set(_default_key_dir "$ENV{XDG_CONFIG_HOME}/ostrel-dev-signing")
elseif(DEFINED ENV{HOME} AND NOT "$ENV{HOME}" STREQUAL "")
  set(_default_key_dir "$ENV{HOME}/.config/ostrel-dev-signing")
else()
  set(_default_key_dir "${PROJECT_BINARY_DIR}/../.ostrel-dev-signing")
endif()
set(OSTREL_SIGNING_KEY_DIR "${_default_key_dir}" CACHE PATH
    "Folder of the development signing key pair (made once when missing)")
set(OSTREL_PUBLISHER_KEY "" CACHE STRING
    "Ed25519 public key (64 hex digits) updates must be signed with; empty: the development key")

find_program(OSTREL_OPENSSL openssl REQUIRED)
set(OSTREL_SIGNING_KEY "${OSTREL_SIGNING_KEY_DIR}/ed25519.pem" CACHE INTERNAL "")

if(NOT EXISTS "${OSTREL_SIGNING_KEY}")
  file(MAKE_DIRECTORY "${OSTREL_SIGNING_KEY_DIR}")
  file(CHMOD "${OSTREL_SIGNING_KEY_DIR}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  string(RANDOM LENGTH 12 _suffix)
  set(_tmp "${OSTREL_SIGNING_KEY_DIR}/.ed25519.pem.${_suffix}")
  execute_process(COMMAND ${OSTREL_OPENSSL} genpkey -algorithm ed25519 -out "${_tmp}"
                  RESULT_VARIABLE _rc ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "cannot make the development signing key: ${_err}")
  endif()
  file(CHMOD "${_tmp}" PERMISSIONS OWNER_READ OWNER_WRITE)
  # A hard link never replaces an existing file: when two builds make a key at the same moment,
  # the first one's stays and both use it.
  execute_process(COMMAND ln "${_tmp}" "${OSTREL_SIGNING_KEY}" RESULT_VARIABLE _rc OUTPUT_QUIET
                  ERROR_QUIET)
  file(REMOVE "${_tmp}")
  if(_rc EQUAL 0)
    message(STATUS "Made the development signing key ${OSTREL_SIGNING_KEY}")
  endif()
endif()

# The public half: the last 32 bytes of its DER form.
set(_der "${PROJECT_BINARY_DIR}/ostrel-signing-pub.der")
execute_process(COMMAND ${OSTREL_OPENSSL} pkey -in "${OSTREL_SIGNING_KEY}" -pubout -outform DER
                        -out "${_der}" RESULT_VARIABLE _rc ERROR_VARIABLE _err)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "cannot read the development signing key ${OSTREL_SIGNING_KEY}: ${_err}")
endif()
file(READ "${_der}" _hex HEX)
string(LENGTH "${_hex}" _len)
math(EXPR _off "${_len} - 64")
string(SUBSTRING "${_hex}" ${_off} 64 OSTREL_DEV_PUBLIC_KEY)

if(OSTREL_PUBLISHER_KEY STREQUAL "")
  set(OSTREL_PUBLISHER_KEY_EFFECTIVE "${OSTREL_DEV_PUBLIC_KEY}" CACHE INTERNAL "")
else()
  if(NOT OSTREL_PUBLISHER_KEY MATCHES "^[0-9a-fA-F]+$")
    message(FATAL_ERROR "OSTREL_PUBLISHER_KEY must be 64 hexadecimal digits")
  endif()
  string(LENGTH "${OSTREL_PUBLISHER_KEY}" _len)
  if(NOT _len EQUAL 64)
    message(FATAL_ERROR "OSTREL_PUBLISHER_KEY must be 64 hexadecimal digits")
  endif()
  set(OSTREL_PUBLISHER_KEY_EFFECTIVE "${OSTREL_PUBLISHER_KEY}" CACHE INTERNAL "")
endif()

# The Windows executable also carries an Authenticode signature, which is what an update is
# checked by there (same signer as the running program).
#
# OSTREL_AUTHENTICODE_CERT, OSTREL_AUTHENTICODE_KEY   the publisher's certificate (PEM, chain
#                          included) and key; empty: a development certificate made once beside
#                          the Ed25519 key. A system accepts updates signed with the development
#                          certificate once it trusts it: "certutil -user -addstore Root
#                          <key folder>/authenticode.cer".
if(WIN32)
  set(OSTREL_AUTHENTICODE_CERT "" CACHE FILEPATH "Authenticode certificate (PEM); empty: development")
  set(OSTREL_AUTHENTICODE_KEY "" CACHE FILEPATH "Authenticode private key (PEM); empty: development")
  find_program(OSTREL_OSSLSIGNCODE osslsigncode REQUIRED)
  if(OSTREL_AUTHENTICODE_CERT STREQUAL "" OR OSTREL_AUTHENTICODE_KEY STREQUAL "")
    # Key and certificate in one file, so that it appears whole: two builds making one at the
    # same moment both end up with the first one's (a hard link never replaces a file).
    set(_pem "${OSTREL_SIGNING_KEY_DIR}/authenticode.pem")
    if(NOT EXISTS "${_pem}")
      string(RANDOM LENGTH 12 _suffix)
      set(_tmp "${OSTREL_SIGNING_KEY_DIR}/.authenticode.${_suffix}")
      execute_process(
        COMMAND ${OSTREL_OPENSSL} req -x509 -newkey rsa:3072 -nodes -sha256 -days 3650
                -subj "/CN=${OSTREL_PRODUCT} development" -keyout "${_tmp}.key" -out "${_tmp}.crt"
                -addext "basicConstraints=critical,CA:FALSE"
                -addext "keyUsage=critical,digitalSignature"
                -addext "extendedKeyUsage=codeSigning"
        RESULT_VARIABLE _rc ERROR_VARIABLE _err)
      if(NOT _rc EQUAL 0)
        message(FATAL_ERROR "cannot make the development Authenticode certificate: ${_err}")
      endif()
      file(READ "${_tmp}.key" _k)
      file(READ "${_tmp}.crt" _c)
      file(WRITE "${_tmp}.pem" "${_k}${_c}")
      file(CHMOD "${_tmp}.pem" PERMISSIONS OWNER_READ OWNER_WRITE)
      execute_process(COMMAND ln "${_tmp}.pem" "${_pem}" RESULT_VARIABLE _rc OUTPUT_QUIET
                      ERROR_QUIET)
      file(REMOVE "${_tmp}.key" "${_tmp}.crt" "${_tmp}.pem")
      if(_rc EQUAL 0)
        message(STATUS "Made the development Authenticode certificate ${_pem}")
      endif()
    endif()
    if(NOT EXISTS "${OSTREL_SIGNING_KEY_DIR}/authenticode.cer")
      execute_process(COMMAND ${OSTREL_OPENSSL} x509 -in "${_pem}" -outform DER
                              -out "${OSTREL_SIGNING_KEY_DIR}/authenticode.cer")
    endif()
    set(OSTREL_AUTHENTICODE_CERT_EFFECTIVE "${_pem}" CACHE INTERNAL "")
    set(OSTREL_AUTHENTICODE_KEY_EFFECTIVE "${_pem}" CACHE INTERNAL "")
  else()
    set(OSTREL_AUTHENTICODE_CERT_EFFECTIVE "${OSTREL_AUTHENTICODE_CERT}" CACHE INTERNAL "")
    set(OSTREL_AUTHENTICODE_KEY_EFFECTIVE "${OSTREL_AUTHENTICODE_KEY}" CACHE INTERNAL "")
  endif()
endif()

# Signs a target's file after linking: on Windows first with Authenticode (in place), then on
# both systems "<file>.sig" beside it holds the detached Ed25519 signature of the final bytes.
function(ostrel_sign_executable target)
  if(WIN32)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E remove -f "$<TARGET_FILE:${target}>.signed"
      COMMAND ${OSTREL_OSSLSIGNCODE} sign -certs "${OSTREL_AUTHENTICODE_CERT_EFFECTIVE}"
              -key "${OSTREL_AUTHENTICODE_KEY_EFFECTIVE}" -n "${OSTREL_PRODUCT}" -h sha256
              -in "$<TARGET_FILE:${target}>" -out "$<TARGET_FILE:${target}>.signed"
      COMMAND ${CMAKE_COMMAND} -E rename "$<TARGET_FILE:${target}>.signed"
              "$<TARGET_FILE:${target}>"
      COMMENT "Signing ${target} with ${OSTREL_AUTHENTICODE_CERT_EFFECTIVE} (Authenticode)"
      VERBATIM)
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${OSTREL_OPENSSL} pkeyutl -sign -inkey "${OSTREL_SIGNING_KEY}" -rawin
            -in "$<TARGET_FILE:${target}>" -out "$<TARGET_FILE:${target}>.sig"
    COMMENT "Signing ${target} with ${OSTREL_SIGNING_KEY}"
    VERBATIM)
endfunction()
