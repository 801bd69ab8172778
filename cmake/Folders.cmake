# One static library per folder. Sources are globbed so that adding a file needs no edit here:
#   *_test.cpp        unit tests         (label unit)
#   *_itest.cpp       integration tests  (label integration: real peers, files, processes)
#   *_e2etest.cpp     end-to-end tests   (label e2e)
#   *_slowtest.cpp    real-time rules    (label slow)
#   *_fuzz.cpp        libFuzzer targets  (clang builds with GLISSO_FUZZ; label fuzz; seeds in *_fuzz_corpus/)
# Each kind of test becomes one binary per folder, registered with CTest by discovery, compiled as
# unity sources; SEPARATE names (as regular expressions) the test sources that compile on their
# own, because their file-local names would clash with another's in one unity source.

# Every folder's include path holds the generated sources' folder. It exists from the start: the
# compiler cache keys a compilation on that path made relative, and spells a folder that is not
# there yet otherwise ("./generated"), so a clean build would miss the cache for whatever compiled
# before the first generated file, an order that changes from run to run.
file(MAKE_DIRECTORY "${PROJECT_BINARY_DIR}/generated")

# Sets `out` to whether `text` matches any of the regular expressions that follow.
function(glisso_matches_any out text)
  foreach(pattern IN LISTS ARGN)
    if(text MATCHES "${pattern}")
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

function(glisso_folder_library name)
  cmake_parse_arguments(ARG "" "DIR" "LINK;TEST_LINK;EXCLUDE;SEPARATE" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS "${ARG_DIR}/*.cpp")
  set(lib_sources "")
  set(kinds test itest e2etest slowtest)
  foreach(kind IN LISTS kinds)
    set(${kind}_sources "")
  endforeach()
  foreach(src IN LISTS all_sources)
    glisso_matches_any(skip "${src}" ${ARG_EXCLUDE})
    if(skip)
      continue()
    endif()
    if(src MATCHES "_fuzz\\.cpp$" OR src MATCHES "/main\\.cpp$")
      continue()
    endif()
    set(matched FALSE)
    foreach(kind IN LISTS kinds)
      if(src MATCHES "_${kind}\\.cpp$")
        list(APPEND ${kind}_sources "${src}")
        set(matched TRUE)
      endif()
    endforeach()
    if(NOT matched)
      list(APPEND lib_sources "${src}")
    endif()
  endforeach()

  if(lib_sources)
    add_library(${name} STATIC ${lib_sources})
    target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}" "${PROJECT_BINARY_DIR}/generated")
    target_link_libraries(${name} PUBLIC ${ARG_LINK})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${PROJECT_SOURCE_DIR}" "${PROJECT_BINARY_DIR}/generated")
    target_link_libraries(${name} INTERFACE ${ARG_LINK})
  endif()

  if(GLISSO_FUZZ)
    # Coverage for libFuzzer's guidance in the code under test only: the test programs of the same
    # build run without the per-branch callbacks.
    if(lib_sources)
      target_compile_options(${name} PRIVATE -fsanitize=fuzzer-no-link)
    endif()
    glisso_fuzz_targets(${name} "${ARG_DIR}" "${ARG_EXCLUDE}")
  endif()
  if(NOT GLISSO_BUILD_TESTS)
    return()
  endif()
  set(label_test unit)
  set(label_itest integration)
  set(label_e2etest e2e)
  set(label_slowtest slow)
  foreach(kind IN LISTS kinds)
    if(${kind}_sources)
      set(bin ${name}_${kind}s)
      set(sources ${${kind}_sources})
      if(GLISSO_UNITY_TESTS)
        glisso_unity_sources(sources ${bin} "${ARG_SEPARATE}" ${sources})
      endif()
      add_executable(${bin} ${sources})
      target_link_libraries(${bin} PRIVATE ${name} ${ARG_TEST_LINK} GTest::gmock GTest::gtest_main)
      target_compile_options(${bin} PRIVATE ${GLISSO_TEST_CODE_OPTIONS})
      glisso_program_dirs(${bin})
      gtest_discover_tests(${bin}
        PROPERTIES LABELS ${label_${kind}}
        DISCOVERY_TIMEOUT 60
        DISCOVERY_MODE PRE_TEST)
    endif()
  endforeach()
endfunction()

# A folder's tests of one kind compile as a few unity sources: they share their fixtures' headers
# and instantiate the same templates (GoogleTest, JSON), which one source then parses and
# generates once instead of once per file. CMake's own unity sources name each file by its
# absolute path, so they differ between two checkouts and the compiler cache never serves the
# second; these name it from the checkout's root, found on the include path (which also keeps
# __FILE__ as the logs and tests expect it). SEPARATE sources compile alone. The sources stay in
# the program (for editors) as headers; the unity sources are what compiles.
function(glisso_unity_sources out bin separate)
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/${bin}_unity")
  set(alone "")
  set(grouped "")
  foreach(src IN LISTS ARGN)
    glisso_matches_any(is_alone "${src}" ${separate})
    if(is_alone)
      list(APPEND alone "${src}")
    else()
      list(APPEND grouped "${src}")
    endif()
  endforeach()
  if(grouped)
    set_source_files_properties(${grouped} PROPERTIES HEADER_FILE_ONLY ON)
  endif()
  set(unity "")
  list(LENGTH grouped count)
  set(first 0)
  set(index 0)
  while(first LESS count)
    list(SUBLIST grouped ${first} 8 batch)
    set(content "")
    foreach(member IN LISTS batch)
      file(RELATIVE_PATH relative "${PROJECT_SOURCE_DIR}" "${member}")
      string(APPEND content "#include \"${relative}\"\n")
    endforeach()
    # Written only when it changes, so a configure alone rebuilds nothing.
    file(CONFIGURE OUTPUT "${dir}/unity_${index}.cpp" CONTENT "${content}" @ONLY)
    list(APPEND unity "${dir}/unity_${index}.cpp")
    math(EXPR first "${first} + 8")
    math(EXPR index "${index} + 1")
  endwhile()
  set(${out} ${unity} ${alone} ${grouped} PARENT_SCOPE)
endfunction()

# A test program finds the checkout and its build folder from its own folder (testing/
# program_dirs.h), so that no absolute path of one checkout is compiled into it.
function(glisso_program_dirs target)
  get_target_property(dir ${target} RUNTIME_OUTPUT_DIRECTORY)
  if(NOT dir)
    set(dir "${CMAKE_CURRENT_BINARY_DIR}")
  endif()
  file(RELATIVE_PATH to_source "${dir}" "${PROJECT_SOURCE_DIR}")
  file(RELATIVE_PATH to_binary "${dir}" "${PROJECT_BINARY_DIR}")
  target_compile_definitions(${target} PRIVATE
    GLISSO_SOURCE_FROM_PROGRAM="./${to_source}" GLISSO_BINARY_FROM_PROGRAM="./${to_binary}")
  target_compile_options(${target} PRIVATE -include "${PROJECT_SOURCE_DIR}/testing/program_dirs.h")
endfunction()

# Each *_fuzz.cpp becomes a libFuzzer program linked with its folder's library, and a CTest test
# (label fuzz) that runs it over its committed seeds, then mutates for GLISSO_FUZZ_SECONDS. A crash
# fails the test and leaves the input that caused it in <build>/fuzz/artifacts/.
function(glisso_fuzz_targets name dir excludes)
  file(GLOB_RECURSE fuzz_sources CONFIGURE_DEPENDS "${dir}/*_fuzz.cpp")
  foreach(src IN LISTS fuzz_sources)
    set(skip FALSE)
    foreach(ex IN LISTS excludes)
      if(src MATCHES "${ex}")
        set(skip TRUE)
      endif()
    endforeach()
    if(skip)
      continue()
    endif()
    get_filename_component(stem "${src}" NAME_WE)
    get_filename_component(src_dir "${src}" DIRECTORY)
    set(target fuzz_${stem})
    if(TARGET ${target})
      message(FATAL_ERROR "Two fuzz targets are named ${stem}: rename one of them")
    endif()
    add_executable(${target} "${src}")
    target_link_libraries(${target} PRIVATE ${name})
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
    # libFuzzer brings its own C++ library ahead of everything else; the sanitizer runtime must
    # still come first, so it is linked into the program rather than loaded beside it.
    target_link_options(${target} PRIVATE -fsanitize=fuzzer -static-libsan)
    set_property(GLOBAL APPEND PROPERTY glisso_fuzz_targets ${target})
    add_test(NAME fuzz.${stem}
      COMMAND bash "${PROJECT_SOURCE_DIR}/scripts/run-fuzz-target.sh" "$<TARGET_FILE:${target}>"
              "${src_dir}/${stem}_corpus" "${PROJECT_BINARY_DIR}/fuzz" "${GLISSO_FUZZ_SECONDS}")
    set_tests_properties(fuzz.${stem} PROPERTIES LABELS fuzz TIMEOUT 1800)
  endforeach()
endfunction()
