# The public root authorities that "wss" connections trust, built into the program from
# Debian's copy of the Mozilla set, so the trust never depends on the system's store.
#
# As a script (cmake -P): writes OUTPUT from the certificates in DIR.
if(CMAKE_SCRIPT_MODE_FILE)
  file(GLOB certs ${DIR}/*.crt)
  list(SORT certs)
  set(pem "")
  foreach(cert ${certs})
    file(READ ${cert} text)
    string(APPEND pem "${text}")
  endforeach()
  file(WRITE ${OUTPUT}.tmp
    "// Generated from ${DIR} at build time.\n"
    "#include \"platform/websocket.hpp\"\n\n"
    "namespace mirovane::platform::ws {\n"
    "namespace {\n"
    "constexpr char kPem[] = R\"PEM(${pem})PEM\";\n"
    "}  // namespace\n"
    "std::string_view root_certificates_pem() { return {kPem, sizeof kPem - 1}; }\n"
    "}  // namespace mirovane::platform::ws\n")
  file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
  file(REMOVE ${OUTPUT}.tmp)
  return()
endif()

set(MIROVANE_ROOTS_DIR /usr/share/ca-certificates/mozilla)
file(GLOB mirovane_root_certs CONFIGURE_DEPENDS ${MIROVANE_ROOTS_DIR}/*.crt)
if(NOT mirovane_root_certs)
  message(FATAL_ERROR "No root certificates in ${MIROVANE_ROOTS_DIR}: install ca-certificates (tools/install-deps.sh)")
endif()
set(MIROVANE_ROOTS_SOURCE ${CMAKE_BINARY_DIR}/generated/root_certificates.cpp)
add_custom_command(
  OUTPUT ${MIROVANE_ROOTS_SOURCE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND ${CMAKE_COMMAND} -DDIR=${MIROVANE_ROOTS_DIR} -DOUTPUT=${MIROVANE_ROOTS_SOURCE}
          -P ${PROJECT_SOURCE_DIR}/cmake/root_certificates.cmake
  DEPENDS ${mirovane_root_certs} ${PROJECT_SOURCE_DIR}/cmake/root_certificates.cmake
  COMMENT "Building in the root certificates")
