# Builds the web interface with Vite into <source>/dist and embeds every file of it.
set(MIROVANE_UI_DIR ${PROJECT_SOURCE_DIR}/ui)
set(MIROVANE_DIST_DIR ${PROJECT_SOURCE_DIR}/dist)
file(GLOB_RECURSE ui_inputs CONFIGURE_DEPENDS
  ${MIROVANE_UI_DIR}/src/*
  ${MIROVANE_UI_DIR}/public/*
  ${MIROVANE_UI_DIR}/index.html
  ${MIROVANE_UI_DIR}/package.json
  ${MIROVANE_UI_DIR}/package-lock.json
  ${MIROVANE_UI_DIR}/vite.config.ts
  ${MIROVANE_UI_DIR}/tsconfig.json)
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
