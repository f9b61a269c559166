# Helpers every component uses, so that targets, warnings and test labels stay uniform.

# Warnings are errors for the project's own code only; third-party sources keep their own flags.
# g++ 12's maybe-uninitialized analysis misfires on std::variant members holding nlohmann::json
# at -O2, so that one warning is left off.
function(bramble_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wno-error=deprecated-declarations
                                           -Wno-maybe-uninitialized)
endfunction()

# bramble_component(<name> SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
# Defines the library target bramble_<name>, its public include folder (<component>/include)
# and the alias bramble::<name>.
function(bramble_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  set(target bramble_${name})
  if(ARG_SOURCES)
    add_library(${target} STATIC ${ARG_SOURCES})
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                          PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    bramble_warnings(${target})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${target} INTERFACE ${ARG_PUBLIC_DEPS})
  endif()
  add_library(bramble::${name} ALIAS ${target})
endfunction()

# bramble_test(<label> <exe-name> SOURCES ... [DEPS ...] [WRAPPER cmd...] [TIMEOUT s] [SERIAL])
# Builds a GoogleTest program and registers each of its tests in CTest under <label>, which is
# the last name of the component's folder, so that `ctest -L <label>` runs one component.
# WRAPPER runs the program through a command (for example a script that starts a keyring);
# such programs are registered as one CTest entry since discovery cannot run the wrapper.
function(bramble_test label exe)
  cmake_parse_arguments(ARG "SERIAL" "TIMEOUT" "SOURCES;DEPS;WRAPPER" ${ARGN})
  add_executable(${exe} ${ARG_SOURCES})
  target_link_libraries(${exe} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  bramble_warnings(${exe})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(props LABELS ${label} TIMEOUT ${ARG_TIMEOUT})
  if(ARG_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  if(ARG_WRAPPER)
    add_test(NAME ${exe} COMMAND ${ARG_WRAPPER} $<TARGET_FILE:${exe}>)
    set_tests_properties(${exe} PROPERTIES ${props})
  else()
    gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  endif()
endfunction()

# bramble_bench(<name> SOURCES ... DEPS ...): a Google Benchmark program under bench/, built by
# the test command but not run by it.
function(bramble_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  foreach(dep IN LISTS ARG_DEPS)
    if(NOT TARGET ${dep})
      return()  # its component is not part of this build (BRAMBLE_ONLY)
    endif()
  endforeach()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
  bramble_warnings(${name})
endfunction()
