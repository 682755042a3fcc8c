# The device library the station programs link: the stand-in in dravlekm/
# (default) or the device maker's library, named by the folder that holds it:
#
#   cmake -DQDTEST_DEVICE_LIBRARY=/path/to/folder ...
#
# The folder holds the header QDM.h and, on Linux, the shared library
# libDravlekM.so; on Windows the import library (DravlekM.lib or
# libDravlekM.dll.a) and DravlekM.dll, which is copied beside the programs in
# the build tree. The station layers link qdtest_device_library; the simulated
# bench keeps the stand-in, whose in-process transports it serves through.
set(QDTEST_DEVICE_LIBRARY "" CACHE PATH
    "Folder of the device maker's library (QDM.h and the library); empty: the stand-in in dravlekm/")

function(qdtest_device_library_target)
  add_library(qdtest_device_library INTERFACE)
  if(NOT QDTEST_DEVICE_LIBRARY)
    target_link_libraries(qdtest_device_library INTERFACE qdtest_dravlekm)
    return()
  endif()
  get_filename_component(dir "${QDTEST_DEVICE_LIBRARY}" ABSOLUTE)
  if(NOT EXISTS "${dir}/QDM.h")
    message(FATAL_ERROR "QDTEST_DEVICE_LIBRARY=${dir}: no QDM.h there")
  endif()
  if(WIN32)
    set(candidates DravlekM.lib libDravlekM.dll.a DravlekM.dll)
  else()
    set(candidates libDravlekM.so)
  endif()
  set(library)
  foreach(name ${candidates})
    if(NOT library AND EXISTS "${dir}/${name}")
      set(library "${dir}/${name}")
    endif()
  endforeach()
  if(NOT library)
    message(FATAL_ERROR "QDTEST_DEVICE_LIBRARY=${dir}: none of ${candidates} there")
  endif()
  message(STATUS "Device library: ${library}")
  if(WIN32 AND EXISTS "${dir}/DravlekM.dll")
    set_property(GLOBAL PROPERTY QDTEST_DEVICE_LIBRARY_DLL "${dir}/DravlekM.dll")
  endif()
  target_link_libraries(qdtest_device_library INTERFACE "${library}")
  # The station includes the library's declarations as "dravlekm/QDM.h".
  qdtest_include_root(dravlekm root)
  target_include_directories(qdtest_device_library INTERFACE ${root})
  set(QDTEST_DEVICE_LIBRARY_FILE "${library}" PARENT_SCOPE)
  # The maker's declarations must be those the station calls: a difference in a
  # type or the calling convention fails this compile.
  add_library(qdtest_device_library_check OBJECT
              ${CMAKE_SOURCE_DIR}/cmake/device_library_check.cpp)
  target_include_directories(qdtest_device_library_check PRIVATE "${dir}")
  target_sources(qdtest_device_library INTERFACE $<TARGET_OBJECTS:qdtest_device_library_check>)
endfunction()

# The stand-in built as a shared library in the maker's folder shape, to build and
# test the station through QDTEST_DEVICE_LIBRARY: build/dravlekm-sdk/ with QDM.h
# and libDravlekM.so, or DravlekM.dll, its import library DravlekM.lib and
# DravlekM.def. Built only on request (target dravlekm-sdk).
function(qdtest_device_library_sdk)
  set(sources)
  foreach(dir dravlekm platform base)
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
    foreach(f ${found})
      file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${f})
      if(f MATCHES "_test\\.cpp$" OR f MATCHES "_main\\.cpp$" OR f MATCHES "${QDTEST_OTHER_PLATFORM_SUFFIX}"
         OR relative IN_LIST QDTEST_POSIX_ONLY)
        continue()
      endif()
      list(APPEND sources ${f})
    endforeach()
  endforeach()
  set(sdk ${CMAKE_BINARY_DIR}/dravlekm-sdk)
  add_library(DravlekM SHARED EXCLUDE_FROM_ALL ${sources})
  foreach(dir dravlekm platform base)
    qdtest_include_root(${dir} root)
    target_include_directories(DravlekM PRIVATE ${root})
  endforeach()
  set_target_properties(DravlekM PROPERTIES
                        C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden
                        LIBRARY_OUTPUT_DIRECTORY ${sdk} RUNTIME_OUTPUT_DIRECTORY ${sdk}
                        ARCHIVE_OUTPUT_DIRECTORY ${sdk})
  if(WIN32)
    # Undecorated names, as a Windows C library exports them; a self-contained DLL.
    set_target_properties(DravlekM PROPERTIES PREFIX "" IMPORT_PREFIX "" IMPORT_SUFFIX ".lib")
    target_sources(DravlekM PRIVATE ${CMAKE_SOURCE_DIR}/dravlekm/DravlekM.def)
    target_link_libraries(DravlekM PRIVATE ws2_32)
    target_link_options(DravlekM PRIVATE -static -static-libgcc -static-libstdc++)
  else()
    target_link_options(DravlekM PRIVATE -Wl,--no-undefined
                        -Wl,--version-script=${CMAKE_SOURCE_DIR}/dravlekm/DravlekM.map)
  endif()
  set(files ${CMAKE_SOURCE_DIR}/dravlekm/QDM.h)
  if(WIN32)
    list(APPEND files ${CMAKE_SOURCE_DIR}/dravlekm/DravlekM.def)
  endif()
  add_custom_command(TARGET DravlekM POST_BUILD COMMAND ${CMAKE_COMMAND} -E copy ${files} ${sdk})
  add_custom_target(dravlekm-sdk DEPENDS DravlekM)
endfunction()
