# Cross build for 64-bit Windows with Debian's mingw-w64 (the -posix thread
# model: the -win32 one has no std::thread or std::mutex). Programs are linked
# statically, so the .exe files need no DLLs beside them. The unit tests run
# through wine (scripts/lib/wine-run.sh) as the cross-compiling emulator.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QDTEST_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QDTEST_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QDTEST_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${QDTEST_MINGW_PREFIX}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${QDTEST_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/lib/wine-run.sh)
