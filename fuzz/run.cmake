# Configures and builds the fuzz project with clang, writes the seed corpus, and runs every
# target for a bounded time. Any crash, leak or sanitizer report fails the run.
#   cmake -DSOURCE=<fuzz/project> -DBINARY=<build folder> -DSECONDS=<per target> -P run.cmake
find_program(FUZZ_CLANG NAMES clang-19 clang-14 REQUIRED)
find_program(FUZZ_CLANGXX NAMES clang++-19 clang++-14 REQUIRED)
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${BINARY} -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
                        -DCMAKE_C_COMPILER=${FUZZ_CLANG} -DCMAKE_CXX_COMPILER=${FUZZ_CLANGXX}
                RESULT_VARIABLE configured)
if(NOT configured EQUAL 0)
  message(FATAL_ERROR "configuring the fuzz targets failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY} RESULT_VARIABLE built)
if(NOT built EQUAL 0)
  message(FATAL_ERROR "building the fuzz targets failed")
endif()
file(REMOVE_RECURSE ${BINARY}/seeds ${BINARY}/corpus)
execute_process(COMMAND ${BINARY}/fuzz_seeds ${BINARY}/seeds RESULT_VARIABLE seeded)
if(NOT seeded EQUAL 0)
  message(FATAL_ERROR "writing the seed corpus failed")
endif()
foreach(target zip xml ooxml pdf text image reply)
  file(MAKE_DIRECTORY ${BINARY}/corpus/${target})
  message(STATUS "fuzzing ${target} for ${SECONDS} s")
  execute_process(COMMAND ${BINARY}/fuzz_${target} -max_total_time=${SECONDS} -rss_limit_mb=2048 -max_len=65536
                          -timeout=10 -print_final_stats=1 -artifact_prefix=${BINARY}/crash-${target}-
                          ${BINARY}/corpus/${target} ${BINARY}/seeds/${target}
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message("${output}")
    message(FATAL_ERROR "fuzz target ${target} failed (exit ${result})")
  endif()
  string(REGEX MATCH "stat::number_of_executed_units: [0-9]+" runs "${output}")
  message(STATUS "fuzz_${target}: ${runs}")
endforeach()
