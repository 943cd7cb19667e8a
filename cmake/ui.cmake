# Builds the web interface with Vite into <source>/dist and embeds every file of it.
set(MIROVANE_UI_DIR ${PROJECT_SOURCE_DIR}/ui)
set(MIROVANE_DIST_DIR ${PROJECT_SOURCE_DIR}/dist)
# What the interface is built from: its sources, styles and icons, and the build
# configuration. The fonts and every other package come pinned by the lock file, so
# the lock stands for them: a reinstall of node_modules alone rebuilds nothing. (A
# recursive glob of "package.json" would also match every package.json in node_modules.)
file(GLOB_RECURSE ui_sources CONFIGURE_DEPENDS ${MIROVANE_UI_DIR}/src/* ${MIROVANE_UI_DIR}/public/*)
set(ui_inputs ${ui_sources})
foreach(f index.html package.json package-lock.json vite.config.ts tsconfig.json)
  list(APPEND ui_inputs ${MIROVANE_UI_DIR}/${f})
endforeach()
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/ui-build.stamp
  COMMAND npm run --silent build
  COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/ui-build.stamp
  WORKING_DIRECTORY ${MIROVANE_UI_DIR}
  DEPENDS ${ui_inputs}
  COMMENT "Building the web interface"
  USES_TERMINAL)
set(MIROVANE_EMBEDDED_SOURCE ${CMAKE_BINARY_DIR}/generated/embedded_files.cpp)
add_custom_command(
  OUTPUT ${MIROVANE_EMBEDDED_SOURCE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND embed_files ${MIROVANE_DIST_DIR} ${MIROVANE_EMBEDDED_SOURCE}
  DEPENDS embed_files ${CMAKE_BINARY_DIR}/ui-build.stamp
  COMMENT "Embedding the interface build")
