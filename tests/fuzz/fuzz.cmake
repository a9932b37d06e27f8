# kelpa_fuzz(NAME SECONDS S SOURCES... [LIBS ...] [CORPUS DIR] [ENVIRONMENT ...]):
# one fuzz target, run by ctest for S seconds. SOURCES (the harness and the
# code under test) are built by clang with libFuzzer and the address and
# undefined-behaviour checks; LIBS are linked as the main build made them.
# Without libFuzzer a bounded random driver runs the same target. Findings
# land in the build folder's fuzz-artifacts/NAME/.
find_program(KELPA_CLANGXX NAMES clang++ clang++-14)
set(KELPA_HAVE_LIBFUZZER FALSE)
if(KELPA_CLANGXX)
  set(probe ${CMAKE_BINARY_DIR}/libfuzzer_probe)
  file(WRITE ${probe}.cc
    "extern \"C\" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n")
  execute_process(COMMAND ${KELPA_CLANGXX} -fsanitize=fuzzer,address,undefined ${probe}.cc -o ${probe}
    RESULT_VARIABLE probe_rc OUTPUT_QUIET ERROR_QUIET)
  if(probe_rc EQUAL 0)
    set(KELPA_HAVE_LIBFUZZER TRUE)
  endif()
endif()
# FuzzedDataProvider.h comes with clang. The fallback build takes a copy of
# it alone, as clang's folder also holds its own compiler headers.
file(GLOB fuzzer_includes /usr/lib/llvm-*/lib/clang/*/include)
find_file(KELPA_FUZZED_DATA_PROVIDER fuzzer/FuzzedDataProvider.h PATHS ${fuzzer_includes} NO_DEFAULT_PATH)
set(KELPA_FUZZER_INCLUDE ${CMAKE_BINARY_DIR}/fuzz-include)
if(KELPA_FUZZED_DATA_PROVIDER)
  file(COPY ${KELPA_FUZZED_DATA_PROVIDER} DESTINATION ${KELPA_FUZZER_INCLUDE}/fuzzer)
endif()

function(kelpa_fuzz name)
  cmake_parse_arguments(F "" "SECONDS;CORPUS" "SOURCES;LIBS;ENVIRONMENT" ${ARGN})
  set(artifacts ${CMAKE_BINARY_DIR}/fuzz-artifacts/${name})
  set(corpus_work ${CMAKE_BINARY_DIR}/fuzz-corpus/${name})
  file(MAKE_DIRECTORY ${artifacts} ${corpus_work})
  set(seeds)
  if(F_CORPUS)
    set(seeds ${F_CORPUS})
  endif()
  if(KELPA_HAVE_LIBFUZZER)
    add_executable(${name} ${F_SOURCES})
    set(wrap ${CMAKE_SOURCE_DIR}/tests/fuzz/clang-fuzz)
    set_target_properties(${name} PROPERTIES
      CXX_COMPILER_LAUNCHER "${wrap};compile;${KELPA_CLANGXX};${CMAKE_CXX_COMPILER_LAUNCHER};--"
      CXX_LINKER_LAUNCHER "${wrap};link;${KELPA_CLANGXX};--")
    # New inputs go to the first folder, the seeds stay as they are.
    add_test(NAME ${name} COMMAND ${name} -max_total_time=${F_SECONDS} -timeout=10 -rss_limit_mb=2048
      -print_final_stats=1 -artifact_prefix=${artifacts}/ ${corpus_work} ${seeds})
  else()
    add_executable(${name} ${F_SOURCES} ${CMAKE_SOURCE_DIR}/tests/fuzz/driver.cc)
    target_include_directories(${name} SYSTEM PRIVATE ${KELPA_FUZZER_INCLUDE})
    add_test(NAME ${name} COMMAND ${name} ${F_SECONDS} ${seeds})
  endif()
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${F_LIBS} Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # The run itself is bounded by SECONDS; the rest covers a loaded machine.
  math(EXPR limit "${F_SECONDS} + 60")
  set_tests_properties(${name} PROPERTIES TIMEOUT ${limit} LABELS fuzz)
  if(F_ENVIRONMENT)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${F_ENVIRONMENT}")
  endif()
endfunction()
