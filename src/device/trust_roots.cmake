# Embeds the public web root certificates that Debian ships (the Mozilla set), the HTTP client's
# only trust anchors. The system bundle in /etc/ssl/certs is not used: it also holds whatever roots
# the build machine's administrator added.
set(TARNWICK_CA_DIR /usr/share/ca-certificates/mozilla CACHE PATH "Folder of the public root certificates to embed")
file(GLOB ca_files CONFIGURE_DEPENDS ${TARNWICK_CA_DIR}/*.crt)
list(SORT ca_files)
if(NOT ca_files)
  message(FATAL_ERROR "no root certificates in ${TARNWICK_CA_DIR} (Debian package ca-certificates)")
endif()
find_program(GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)
set(trust_dir ${CMAKE_CURRENT_BINARY_DIR}/trust)
set(roots_pem "")
foreach(ca ${ca_files})
  file(READ ${ca} pem)
  string(APPEND roots_pem "${pem}")
  if(NOT pem MATCHES "\n$")
    string(APPEND roots_pem "\n")
  endif()
endforeach()
# Written through a copy that only touches roots.pem when the set changed, so a re-run of CMake
# does not rebuild the resource.
file(WRITE ${trust_dir}/roots.pem.new "${roots_pem}")
configure_file(${trust_dir}/roots.pem.new ${trust_dir}/roots.pem COPYONLY)
# The resource list likewise: file(CONFIGURE) writes it only when its text changes.
file(CONFIGURE OUTPUT ${trust_dir}/trust_roots.gresource.xml
  CONTENT "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"/app/tarnwick/trust\">\n    <file>roots.pem</file>\n  </gresource>\n</gresources>\n"
  @ONLY)
add_custom_command(
  OUTPUT ${trust_dir}/trust_roots.c
  COMMAND ${GLIB_COMPILE_RESOURCES} --generate-source --c-name tarnwick_trust --sourcedir=${trust_dir}
          --target=${trust_dir}/trust_roots.c ${trust_dir}/trust_roots.gresource.xml
  DEPENDS ${trust_dir}/roots.pem ${trust_dir}/trust_roots.gresource.xml
  VERBATIM)
target_sources(tarnwick_device PRIVATE ${trust_dir}/trust_roots.c)
set_source_files_properties(${trust_dir}/trust_roots.c PROPERTIES COMPILE_OPTIONS "-w")
