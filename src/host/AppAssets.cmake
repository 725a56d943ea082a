# tarnwick_add_app_assets(<target> CONFIG <file> NAME <c-name> PREFIX <resource-prefix> [WEB_DIR <dir>]
#                         [OUT_DIR <dir>] [HASH_FROM <key>=<file> ...])
# Builds a static library with the page folder as a compressed GResource and the function
# <c-name>_context() returning the application context made from CONFIG. The page folder is the
# configuration's bundle/frontendDist (relative to CONFIG's folder) unless WEB_DIR names another.
# OUT_DIR (default <c-name>_assets in the current binary folder) receives exactly the files that are
# embedded, the page assembled from its order list among them (with the fonts its styles name inlined).
function(tarnwick_add_app_assets target)
  cmake_parse_arguments(A "" "CONFIG;WEB_DIR;OUT_DIR;NAME;PREFIX" "HASH_FROM" ${ARGN})
  find_program(GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${A_NAME})
  get_filename_component(config_dir ${A_CONFIG} DIRECTORY)
  if(NOT A_WEB_DIR)
    file(READ ${A_CONFIG} config_text)
    string(JSON frontend_dist GET "${config_text}" bundle frontendDist)
    get_filename_component(A_WEB_DIR ${frontend_dist} ABSOLUTE BASE_DIR ${config_dir})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${A_CONFIG})
  endif()
  if(NOT A_OUT_DIR)
    set(A_OUT_DIR ${out}_assets)
  endif()
  file(GLOB web_files CONFIGURE_DEPENDS LIST_DIRECTORIES false ${A_WEB_DIR}/* ${A_WEB_DIR}/.*)
  # Files of subfolders are not assets, but the page may take them in (its fonts).
  file(GLOB_RECURSE web_sub_files CONFIGURE_DEPENDS LIST_DIRECTORIES false ${A_WEB_DIR}/*/*)
  list(APPEND web_files ${web_sub_files})
  set(hash_args "")
  set(hash_files "")
  foreach(h ${A_HASH_FROM})
    list(APPEND hash_args --hash-from ${h})
    string(REGEX REPLACE "^[^=]*=" "" f ${h})
    list(APPEND hash_files ${f})
  endforeach()
  file(GLOB icon_files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/icons/*.png ${config_dir}/*.png)
  # The generator rewrites a file only when its content changes; the outputs are touched after every
  # run, so that a rebuilt generator does not leave them older than itself (and regenerated again at
  # every later build).
  add_custom_command(
    OUTPUT ${out}.gresource.xml ${out}_context.cpp
    COMMAND asset_codegen --config ${A_CONFIG} --web-dir ${A_WEB_DIR} --name ${A_NAME} --prefix ${A_PREFIX}
            --out-dir ${A_OUT_DIR} --out-xml ${out}.gresource.xml --out-cpp ${out}_context.cpp ${hash_args}
    COMMAND ${CMAKE_COMMAND} -E touch ${out}.gresource.xml ${out}_context.cpp
    DEPENDS asset_codegen ${A_CONFIG} ${web_files} ${hash_files} ${icon_files}
    COMMENT "Generating the application context ${A_NAME}"
    VERBATIM)
  add_custom_command(
    OUTPUT ${out}_resource.c
    COMMAND ${GLIB_COMPILE_RESOURCES} --generate-source --manual-register --c-name ${A_NAME}
            --target=${out}_resource.c ${out}.gresource.xml
    DEPENDS ${out}.gresource.xml ${web_files}
    COMMENT "Compressing the page folder into ${A_NAME}"
    VERBATIM)
  add_library(${target} STATIC ${out}_context.cpp ${out}_resource.c)
  set_source_files_properties(${out}_resource.c PROPERTIES COMPILE_OPTIONS "-w")
  target_link_libraries(${target} PUBLIC tarnwick_host_core)
endfunction()

# tarnwick_add_text_resources(<target> NAME <c-name> PREFIX <resource-prefix> FILES <file>...)
# Builds a static library holding FILES (relative to the current source folder) as a compressed
# GResource, registered by <c-name>_register_resource().
function(tarnwick_add_text_resources target)
  cmake_parse_arguments(A "" "NAME;PREFIX" "FILES" ${ARGN})
  find_program(GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${A_NAME})
  set(xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"${A_PREFIX}\">\n")
  set(deps "")
  foreach(f ${A_FILES})
    string(APPEND xml "    <file compressed=\"true\">${f}</file>\n")
    list(APPEND deps ${CMAKE_CURRENT_SOURCE_DIR}/${f})
  endforeach()
  string(APPEND xml "  </gresource>\n</gresources>\n")
  file(GENERATE OUTPUT ${out}.gresource.xml CONTENT "${xml}")
  add_custom_command(
    OUTPUT ${out}_resource.c
    COMMAND ${GLIB_COMPILE_RESOURCES} --generate-source --manual-register --c-name ${A_NAME}
            --sourcedir ${CMAKE_CURRENT_SOURCE_DIR} --target=${out}_resource.c ${out}.gresource.xml
    DEPENDS ${out}.gresource.xml ${deps}
    COMMENT "Embedding ${A_NAME}"
    VERBATIM)
  add_library(${target} STATIC ${out}_resource.c)
  set_source_files_properties(${out}_resource.c PROPERTIES COMPILE_OPTIONS "-w")
  target_link_libraries(${target} PUBLIC PkgConfig::GIO)
endfunction()
