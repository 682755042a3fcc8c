# One static library per folder, with the lower layers it may use declared in
# the folder's own CMakeLists.txt:
#
#   qdtest_layer(k5 DEPENDS station firmware calibration device run dravlekm platform base)
#
# A layer links exactly the layers it declares, and each of them must already
# be defined (folders are added bottom-up), so a dependency against the
# direction fails at configure time. Every #include of a folder's sources is
# checked against the same declaration (cmake/check_layers.cmake), at configure
# time, before anything is compiled in each build, and as a test.

set(QDTEST_LAYER_TABLE ${CMAKE_BINARY_DIR}/layers.txt)
file(WRITE ${QDTEST_LAYER_TABLE} "")
set_property(GLOBAL PROPERTY QDTEST_LAYERS "")
set_property(GLOBAL PROPERTY QDTEST_UNIT_TEST_SOURCES "")

# Folders a unit test (*_test.cpp, *_test_util.h) may include beyond its own
# layer's: the simulated bench and the platform's test doubles.
set(QDTEST_TEST_EXTRA_LAYERS sim platform)

# Sources of the current folder, split into library sources, test doubles
# (fake_*.cpp) and unit tests; program entries (main.cpp, *_main.cpp) belong
# to none.
function(qdtest_folder_sources lib_out fakes_out test_out)
  file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib)
  set(fakes)
  set(tests)
  foreach(f ${found})
    # The other platform's side of the seam, and on Windows what needs POSIX.
    if(f MATCHES "${QDTEST_OTHER_PLATFORM_SUFFIX}")
      continue()
    endif()
    file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${f})
    if(relative IN_LIST QDTEST_POSIX_ONLY)
      continue()
    endif()
    if(f MATCHES "_test\\.cpp$")
      list(APPEND tests ${f})
    elseif(f MATCHES "/fake_[^/]*\\.cpp$")
      list(APPEND fakes ${f})
    elseif(NOT f MATCHES "_main\\.cpp$" AND NOT f MATCHES "/main\\.cpp$")
      list(APPEND lib ${f})
    endif()
  endforeach()
  set(${lib_out} ${lib} PARENT_SCOPE)
  set(${fakes_out} ${fakes} PARENT_SCOPE)
  set(${test_out} ${tests} PARENT_SCOPE)
endfunction()

# Declares the folder's layer: library qdtest_<name> from the folder's sources,
# linked to the declared lower layers (and any EXTERNAL targets); its unit tests
# join the one unit-test program. The folder's test doubles, if any, build the
# separate library qdtest_<name>_fakes, which only tests and the simulated
# bench link: the product never carries them. TEST_DEPENDS names what the
# folder's unit tests may include beyond that (a lower layer the library itself
# does not need).
function(qdtest_layer name)
  cmake_parse_arguments(LAYER "" "" "DEPENDS;TEST_DEPENDS;EXTERNAL" ${ARGN})
  get_property(defined GLOBAL PROPERTY QDTEST_LAYERS)
  foreach(dep ${LAYER_DEPENDS})
    if(NOT dep IN_LIST defined)
      message(FATAL_ERROR "layer ${name} depends on ${dep}, which is not a lower layer "
                          "(layers so far: ${defined})")
    endif()
  endforeach()
  qdtest_folder_sources(sources fakes tests)
  add_library(qdtest_${name} STATIC ${sources})
  if(fakes)
    add_library(qdtest_${name}_fakes STATIC ${fakes})
    target_link_libraries(qdtest_${name}_fakes PUBLIC qdtest_${name})
    add_dependencies(qdtest_${name}_fakes qdtest_layer_check)
  endif()
  foreach(dep ${LAYER_DEPENDS})
    # The station layers reach the device through whichever device library the
    # build names; the simulated bench serves through the stand-in's transports.
    if(dep STREQUAL "dravlekm" AND NOT name STREQUAL "sim")
      target_link_libraries(qdtest_${name} PUBLIC qdtest_device_library)
    else()
      target_link_libraries(qdtest_${name} PUBLIC qdtest_${dep})
    endif()
  endforeach()
  if(LAYER_EXTERNAL)
    target_link_libraries(qdtest_${name} PUBLIC ${LAYER_EXTERNAL})
  endif()
  add_dependencies(qdtest_${name} qdtest_layer_check)
  set_property(GLOBAL APPEND PROPERTY QDTEST_LAYERS ${name})
  set_property(GLOBAL APPEND PROPERTY QDTEST_UNIT_TEST_SOURCES ${tests})
  file(APPEND ${QDTEST_LAYER_TABLE} "${name}:${LAYER_DEPENDS}:${LAYER_TEST_DEPENDS}\n")
endfunction()

# Checks every folder's includes against the table; run once all layers are declared.
function(qdtest_check_layers)
  string(REPLACE ";" "," test_extra "${QDTEST_TEST_EXTRA_LAYERS}")
  set(check_args -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DLAYER_TABLE=${QDTEST_LAYER_TABLE}
                 -DTEST_EXTRA=${test_extra})
  execute_process(COMMAND ${CMAKE_COMMAND} ${check_args} -P
                          ${CMAKE_SOURCE_DIR}/cmake/check_layers.cmake
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "an #include goes against the layer order (see above)")
  endif()
  # Again in every build, before any layer compiles, whenever a source changes.
  get_property(layers GLOBAL PROPERTY QDTEST_LAYERS)
  set(watched)
  foreach(layer ${layers})
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${layer}/*.cpp
         ${CMAKE_SOURCE_DIR}/${layer}/*.h)
    list(APPEND watched ${found})
  endforeach()
  set(stamp ${CMAKE_BINARY_DIR}/layer_check.stamp)
  add_custom_command(OUTPUT ${stamp}
                     COMMAND ${CMAKE_COMMAND} ${check_args} -P
                             ${CMAKE_SOURCE_DIR}/cmake/check_layers.cmake
                     COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
                     DEPENDS ${watched} ${QDTEST_LAYER_TABLE}
                             ${CMAKE_SOURCE_DIR}/cmake/check_layers.cmake
                     COMMENT "Checking the includes against the layer order")
  add_custom_target(qdtest_layer_check DEPENDS ${stamp})
  if(QDTEST_BUILD_TESTS)
    add_test(NAME LayerOrder.Includes
             COMMAND ${CMAKE_COMMAND} ${check_args} -P ${CMAKE_SOURCE_DIR}/cmake/check_layers.cmake)
  endif()
endfunction()
