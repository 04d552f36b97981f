# Source and test registration.
#
# torvanell_sources(<library> [PORTABLE files...] [WINDOWS files...] [NATIVE files...])
#   Adds files to one of the two static libraries, `tavro` (base library) or `velmora`
#   (datagram, discovery, streaming). PORTABLE files need no Windows header and are built in
#   both builds; WINDOWS files only in the Windows build; NATIVE files (stand-ins for the few
#   platform calls that portable code needs, such as the clock) only in the native build.
#
# torvanell_test(<name> SOURCES files... [PORTABLE] [SERIAL] [LIBS libs...] [TIMEOUT s]
#                [FIXTURES fixtures...])
#   One GoogleTest program. PORTABLE tests also run in the native sanitizer build. Every
#   Windows test runs under wine (through tools/lib/run_under_wine.sh) inside the private network
#   namespace of the test bed.
#   SERIAL tests hold one shared lock (fixed ports) and never run beside each other.

function(torvanell_sources library)
  cmake_parse_arguments(ARG "" "" "PORTABLE;WINDOWS;NATIVE" ${ARGN})
  foreach(f IN LISTS ARG_PORTABLE)
    set_property(GLOBAL APPEND PROPERTY TORVANELL_${library}_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${f})
  endforeach()
  if(TORVANELL_WINDOWS)
    set(platform_files ${ARG_WINDOWS})
  else()
    set(platform_files ${ARG_NATIVE})
  endif()
  foreach(f IN LISTS platform_files)
    set_property(GLOBAL APPEND PROPERTY TORVANELL_${library}_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${f})
  endforeach()
endfunction()

function(torvanell_finish_libraries)
  get_property(tavro_sources GLOBAL PROPERTY TORVANELL_tavro_SOURCES)
  get_property(velmora_sources GLOBAL PROPERTY TORVANELL_velmora_SOURCES)
  add_library(tavro STATIC ${tavro_sources})
  target_include_directories(tavro PUBLIC ${CMAKE_SOURCE_DIR})
  if(TORVANELL_WINDOWS)
    target_link_libraries(tavro PUBLIC ws2_32 iphlpapi winmm)
  else()
    find_package(Threads REQUIRED)
    target_link_libraries(tavro PUBLIC Threads::Threads)
  endif()
  if(velmora_sources)
    add_library(velmora STATIC ${velmora_sources})
    target_link_libraries(velmora PUBLIC tavro)
  else()
    add_library(velmora INTERFACE)
    target_link_libraries(velmora INTERFACE tavro)
  endif()
endfunction()

function(torvanell_test name)
  cmake_parse_arguments(ARG "PORTABLE;SERIAL" "TIMEOUT" "SOURCES;LIBS;FIXTURES" ${ARGN})
  if(NOT TORVANELL_WINDOWS AND NOT ARG_PORTABLE)
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    # Under wine, through a runner that adds a failed run's exit status to its output.
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR
      "${CMAKE_SOURCE_DIR}/tools/lib/run_under_wine.sh;${CMAKE_CROSSCOMPILING_EMULATOR}")
  endif()
  target_link_libraries(${name} PRIVATE velmora tavro GTest::gtest GTest::gtest_main ${ARG_LIBS})
  set(props TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "TORVANELL_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  if(ARG_SERIAL)
    # Tests that share fixed ports (the log port, the targets' control port) run one at a time.
    list(APPEND props RESOURCE_LOCK fixed_ports)
  endif()
  if(ARG_FIXTURES AND TORVANELL_WINDOWS)
    # Windows tests that need a helper running in the test bed (such as the test target daemon).
    list(APPEND props FIXTURES_REQUIRED "${ARG_FIXTURES}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
