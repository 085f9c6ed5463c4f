# The engine configuration's certificate authority and TLS authentication key are build settings:
# the key is a secret shared with the VPN servers and never lives in the source tree. Without
# them, configure makes a development authority and key in the build folder (kept across
# reconfigures), so a plain build connects to servers made from them, as the tests' servers are.
set(TUNVEXOR_VPN_CA_FILE "" CACHE FILEPATH
    "PEM certificate of the authority that signed the VPN servers' certificates (empty: a development one)")
set(TUNVEXOR_VPN_TLS_AUTH_FILE "" CACHE FILEPATH
    "OpenVPN static key (version 1) the VPN servers use for tls-auth (empty: a development one)")

set(TVX_VPN_DEV_DIR "")
if(NOT TUNVEXOR_VPN_CA_FILE OR NOT TUNVEXOR_VPN_TLS_AUTH_FILE)
  if(TUNVEXOR_VPN_CA_FILE OR TUNVEXOR_VPN_TLS_AUTH_FILE)
    message(FATAL_ERROR "Give both TUNVEXOR_VPN_CA_FILE and TUNVEXOR_VPN_TLS_AUTH_FILE, or neither")
  endif()
  set(TVX_VPN_DEV_DIR ${CMAKE_BINARY_DIR}/vpn-dev)
  file(MAKE_DIRECTORY ${TVX_VPN_DEV_DIR})
  find_program(TVX_OPENSSL openssl REQUIRED)
  if(NOT EXISTS ${TVX_VPN_DEV_DIR}/ca.crt OR NOT EXISTS ${TVX_VPN_DEV_DIR}/ca.key)
    execute_process(
      COMMAND ${TVX_OPENSSL} req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650
              -subj "/CN=Tunvexor development VPN authority" -keyout ca.key -out ca.crt
      WORKING_DIRECTORY ${TVX_VPN_DEV_DIR} RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "Cannot make the development VPN authority: ${err}")
    endif()
    file(CHMOD ${TVX_VPN_DEV_DIR}/ca.key PERMISSIONS OWNER_READ OWNER_WRITE)
  endif()
  if(NOT EXISTS ${TVX_VPN_DEV_DIR}/ta.key)
    # 2048 bits from the system's random source, in the engine's static key form.
    execute_process(COMMAND ${TVX_OPENSSL} rand -hex 256 OUTPUT_VARIABLE hex RESULT_VARIABLE rc
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    string(LENGTH "${hex}" hex_length)
    if(NOT rc EQUAL 0 OR NOT hex_length EQUAL 512)
      message(FATAL_ERROR "Cannot make the development TLS authentication key")
    endif()
    set(key "-----BEGIN OpenVPN Static key V1-----\n")
    foreach(line RANGE 0 15)
      math(EXPR at "${line} * 32")
      string(SUBSTRING "${hex}" ${at} 32 part)
      string(APPEND key "${part}\n")
    endforeach()
    string(APPEND key "-----END OpenVPN Static key V1-----\n")
    file(WRITE ${TVX_VPN_DEV_DIR}/ta.key "${key}")
    file(CHMOD ${TVX_VPN_DEV_DIR}/ta.key PERMISSIONS OWNER_READ OWNER_WRITE)
  endif()
  set(tvx_vpn_ca ${TVX_VPN_DEV_DIR}/ca.crt)
  set(tvx_vpn_ta ${TVX_VPN_DEV_DIR}/ta.key)
  message(STATUS "VPN: TUNVEXOR_VPN_CA_FILE and TUNVEXOR_VPN_TLS_AUTH_FILE not given; using the development "
                 "authority and TLS key in ${TVX_VPN_DEV_DIR} (only servers made from them will accept this build)")
else()
  set(tvx_vpn_ca ${TUNVEXOR_VPN_CA_FILE})
  set(tvx_vpn_ta ${TUNVEXOR_VPN_TLS_AUTH_FILE})
  message(STATUS "VPN: authority ${TUNVEXOR_VPN_CA_FILE}, TLS key ${TUNVEXOR_VPN_TLS_AUTH_FILE}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${tvx_vpn_ca} ${tvx_vpn_ta})

# Exactly one PEM certificate, and the key's block of 16 lines of 32 hexadecimal digits.
file(READ ${tvx_vpn_ca} ca_text)
string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----" ca_begins "${ca_text}")
list(LENGTH ca_begins ca_count)
string(REGEX MATCH "-----BEGIN CERTIFICATE-----\n[A-Za-z0-9+/=\n]+-----END CERTIFICATE-----" TVX_VPN_CA_PEM
       "${ca_text}")
if(NOT ca_count EQUAL 1 OR NOT TVX_VPN_CA_PEM)
  message(FATAL_ERROR "${tvx_vpn_ca} must hold exactly one PEM certificate")
endif()
file(READ ${tvx_vpn_ta} ta_text)
set(hex32 "[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]")
set(hex32 "${hex32}${hex32}${hex32}${hex32}\n")
string(REPEAT "${hex32}" 16 hex_lines)
string(REGEX MATCH "-----BEGIN OpenVPN Static key V1-----\n${hex_lines}-----END OpenVPN Static key V1-----"
       TVX_VPN_TLS_AUTH_KEY "${ta_text}")
if(NOT TVX_VPN_TLS_AUTH_KEY)
  message(FATAL_ERROR "${tvx_vpn_ta} must hold an OpenVPN static key of version 1 (16 lines of 32 lower-case hex digits)")
endif()

configure_file(${CMAKE_SOURCE_DIR}/src/client/vpn_template.cpp.in ${CMAKE_BINARY_DIR}/generated/client/vpn_template.cpp
               @ONLY)
