# The page's tests in CTest: the unit tables and the type check (label unit) and the page in
# Debian's Chromium (label page; it builds its own copy of the page, so it does not depend on
# the packed one). Screenshots of the screens go to page-artifacts in the build folder.
# node_modules comes from `npm ci` (scripts/install-deps.sh).
if(NOT GLISSO_BUILD_TESTS)
  return()
endif()
find_program(GLISSO_NPM npm REQUIRED)
set(_ui_dir "${CMAKE_CURRENT_LIST_DIR}")

# Each of these runs a whole suite in one process: its limit is there to end a hang, far above what
# the suite takes on a starved machine (a test inside keeps its own, much shorter, limits).
add_test(NAME launcher_ui_unit COMMAND "${GLISSO_NPM}" test --silent WORKING_DIRECTORY "${_ui_dir}")
add_test(NAME launcher_ui_typecheck COMMAND "${GLISSO_NPM}" run typecheck --silent WORKING_DIRECTORY "${_ui_dir}")
set_tests_properties(launcher_ui_unit launcher_ui_typecheck PROPERTIES LABELS unit TIMEOUT 1200)

add_test(NAME launcher_ui_page COMMAND "${GLISSO_NPM}" run test:page --silent WORKING_DIRECTORY "${_ui_dir}")
set_tests_properties(launcher_ui_page PROPERTIES
  LABELS page
  TIMEOUT 3600
  ENVIRONMENT "PAGE_ARTIFACTS_DIR=${CMAKE_BINARY_DIR}/page-artifacts")


# The real launcher end to end on a private X server: first screen, installation, disc image,
# Play, the end of a demo practice run and a failed one.
if(EXISTS "${PROJECT_SOURCE_DIR}/launcher/main.cpp")
  find_program(GLISSO_NODE node REQUIRED)
  add_test(NAME launcher_page_e2e
    COMMAND "${GLISSO_NODE}" "${_ui_dir}/tests/e2e/launcher_e2e.mjs" "$<TARGET_FILE:tandro_hq_launcher>"
            "${CMAKE_BINARY_DIR}/page-artifacts")
  set_tests_properties(launcher_page_e2e PROPERTIES LABELS e2e TIMEOUT 3600)
endif()
