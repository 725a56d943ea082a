# Embeds Debian's public root certificate bundle, the HTTP client's only trust anchors.
find_file(TARNWICK_CA_BUNDLE ca-certificates.crt PATHS /etc/ssl/certs NO_DEFAULT_PATH REQUIRED)
find_program(GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)
set(trust_dir ${CMAKE_CURRENT_BINARY_DIR}/trust)
get_filename_component(ca_dir ${TARNWICK_CA_BUNDLE} DIRECTORY)
get_filename_component(ca_name ${TARNWICK_CA_BUNDLE} NAME)
file(WRITE ${trust_dir}/trust_roots.gresource.xml
  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"/app/tarnwick/trust\">\n"
  "    <file alias=\"roots.pem\">${ca_name}</file>\n  </gresource>\n</gresources>\n")
add_custom_command(
  OUTPUT ${trust_dir}/trust_roots.c
  COMMAND ${GLIB_COMPILE_RESOURCES} --generate-source --c-name tarnwick_trust --sourcedir=${ca_dir}
          --target=${trust_dir}/trust_roots.c ${trust_dir}/trust_roots.gresource.xml
  DEPENDS ${TARNWICK_CA_BUNDLE} ${trust_dir}/trust_roots.gresource.xml
  VERBATIM)
target_sources(tarnwick_device PRIVATE ${trust_dir}/trust_roots.c)
set_source_files_properties(${trust_dir}/trust_roots.c PROPERTIES COMPILE_OPTIONS "-w")
