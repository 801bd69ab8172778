# cmake -DUI_DIR=... -DOUT_DIR=... -DNPM=... -P build_page.cmake
# Installs the page's packages when they are missing or older than the lock file (under a lock,
# as several build folders share launcher/ui/node_modules), then builds the page into OUT_DIR.
set(_marker "${UI_DIR}/node_modules/.package-lock.json")
if(NOT EXISTS "${_marker}" OR "${UI_DIR}/package-lock.json" IS_NEWER_THAN "${_marker}")
  find_program(_flock flock)
  if(_flock)
    set(_locked "${_flock}" "${UI_DIR}/package-lock.json")
  endif()
  execute_process(COMMAND ${_locked} "${NPM}" ci --no-audit --no-fund --loglevel=error
    WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${UI_DIR}")
  endif()
endif()
execute_process(COMMAND "${NPM}" run build --silent -- --outDir "${OUT_DIR}" --emptyOutDir --logLevel warn
  WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "the page build failed in ${UI_DIR}")
endif()
