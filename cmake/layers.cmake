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
#
# A layer's headers are reached as "layer/file.h" through an include root of
# its own (build/include_roots/<layer>/, holding only a link to the folder), so
# a target sees the folders of the layers it links and no others. Declared
# layers are linked PRIVATE; the include roots of those the layer's own headers
# include are passed on to its users, their libraries are not. With
# QDTEST_LAYER_LINK_CHECK every layer is a shared library linked with
# --no-undefined instead, so that a symbol taken from a layer that is not
# declared fails the link (scripts/check-layer-links.sh).
option(QDTEST_LAYER_LINK_CHECK "Build each layer as a shared library that must link on its own" OFF)

set(QDTEST_LAYER_TABLE ${CMAKE_BINARY_DIR}/layers.txt)
file(WRITE ${QDTEST_LAYER_TABLE} "")
set_property(GLOBAL PROPERTY QDTEST_LAYERS "")
set_property(GLOBAL PROPERTY QDTEST_UNIT_TEST_SOURCES "")

# Folders a unit test (*_test.cpp, *_test_util.h) may include beyond its own
# layer's: the simulated bench and the platform's test doubles.
set(QDTEST_TEST_EXTRA_LAYERS sim platform)

# Sets out to the include root of folder name (made on first use): a directory
# whose only entry is a link named name to the folder.
function(qdtest_include_root name out)
  set(root ${CMAKE_BINARY_DIR}/include_roots/${name})
  if(NOT IS_SYMLINK ${root}/${name})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${name} ${root}/${name} SYMBOLIC)
  endif()
  set(${out} ${root} PARENT_SCOPE)
endfunction()

# Layers the current folder's library headers include (not its test helpers).
function(qdtest_header_layers out)
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  set(found)
  foreach(header ${headers})
    if(header MATCHES "_test_util\\.h$")
      continue()
    endif()
    file(STRINGS ${header} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][^\">/]+/")
    foreach(line ${includes})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">/]+)/.*" "\\1" folder "${line}")
      list(APPEND found ${folder})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES found)
  set(${out} ${found} PARENT_SCOPE)
endfunction()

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
  if(QDTEST_LAYER_LINK_CHECK)
    add_library(qdtest_${name} SHARED ${sources})
    target_link_options(qdtest_${name} PRIVATE -Wl,--no-undefined)
  else()
    add_library(qdtest_${name} STATIC ${sources})
  endif()
  qdtest_include_root(${name} root)
  target_include_directories(qdtest_${name} PUBLIC ${root})
  qdtest_header_layers(header_layers)
  if(fakes)
    add_library(qdtest_${name}_fakes STATIC ${fakes})
    if(QDTEST_LAYER_LINK_CHECK)
      # Linked into the shared layer libraries of the check.
      set_target_properties(qdtest_${name}_fakes PROPERTIES POSITION_INDEPENDENT_CODE ON)
    endif()
    target_link_libraries(qdtest_${name}_fakes PUBLIC qdtest_${name})
    add_dependencies(qdtest_${name}_fakes qdtest_layer_check)
  endif()
  foreach(dep ${LAYER_DEPENDS})
    # The station layers reach the device through whichever device library the
    # build names; the simulated bench serves through the stand-in's transports.
    if(dep STREQUAL "dravlekm" AND NOT name STREQUAL "sim")
      set(target qdtest_device_library)
    else()
      set(target qdtest_${dep})
    endif()
    target_link_libraries(qdtest_${name} PRIVATE ${target})
    if(dep IN_LIST header_layers)
      target_include_directories(qdtest_${name}
                                 PUBLIC $<TARGET_PROPERTY:${target},INTERFACE_INCLUDE_DIRECTORIES>)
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

# Programs outside the station's stack (unit and end-to-end tests, benchmarks,
# fuzz targets) may use every layer: they link qdtest_layers, and see the
# include roots of the FOLDERS named besides.
function(qdtest_outside_stack target)
  cmake_parse_arguments(PROGRAM "" "" "FOLDERS" ${ARGN})
  target_link_libraries(${target} PRIVATE qdtest_layers)
  foreach(folder ${PROGRAM_FOLDERS})
    qdtest_include_root(${folder} root)
    target_include_directories(${target} PRIVATE ${root})
  endforeach()
endfunction()

# Checks every folder's includes against the table; run once all layers are declared.
function(qdtest_check_layers)
  get_property(all_layers GLOBAL PROPERTY QDTEST_LAYERS)
  add_library(qdtest_layers INTERFACE)
  foreach(layer ${all_layers})
    if(layer STREQUAL "dravlekm")
      # As the station layers do: the device library the build names (the
      # stand-in unless the maker's is given); the simulated bench still links
      # the stand-in's transports itself.
      target_link_libraries(qdtest_layers INTERFACE qdtest_device_library)
    else()
      target_link_libraries(qdtest_layers INTERFACE qdtest_${layer})
    endif()
  endforeach()
  list(TRANSFORM all_layers PREPEND qdtest_)
  add_custom_target(qdtest_layer_libraries DEPENDS ${all_layers})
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
    # The check itself, on a fixture tree: each table holds one fault it must name.
    set(fixture ${CMAKE_SOURCE_DIR}/cmake/layer_check_fixture)
    foreach(fault "undeclared_angle_include:may not include low/"
                  "unused_declaration:declares mid, which none of its")
      string(REGEX REPLACE ":.*" "" table "${fault}")
      string(REGEX REPLACE "^[^:]*:" "" message "${fault}")
      add_test(NAME LayerOrder.Fixture.${table}
               COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${fixture} -DLAYER_TABLE=${fixture}/${table}.txt
                       -DTEST_EXTRA= -P ${CMAKE_SOURCE_DIR}/cmake/check_layers.cmake)
      set_tests_properties(LayerOrder.Fixture.${table} PROPERTIES PASS_REGULAR_EXPRESSION "${message}")
    endforeach()
  endif()
endfunction()
