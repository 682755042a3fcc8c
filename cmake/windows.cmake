# Windows build settings (included by the top CMakeLists.txt when WIN32).
# The Windows headers' min/max macros and rarely used parts stay out, so the
# station's names never clash with them; the C runtime's thread-safe time
# conversions (gmtime_r, localtime_r) are declared.
add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601
                        _POSIX_THREAD_SAFE_FUNCTIONS=200112L)

# The unit tests' few POSIX calls, for the Windows build of the tests.
set(QDTEST_WINDOWS_TEST_SHIMS ${CMAKE_CURRENT_LIST_DIR}/posix_test_shims_win32.h)

# Files that need POSIX: the simulated bench's servers, pseudo-terminal and
# programs (the bench runs natively beside the Windows station) and the unit
# tests that drive them or POSIX calls directly.
set(QDTEST_POSIX_ONLY
    sim/bench.cpp
    sim/meter_pty.cpp
    sim/modbus_server.cpp
    sim/server_sockets.cpp
    sim/qdts_server.cpp
    sim/program_util.cpp
    sim/real_qdts.cpp
    sim/bench_test.cpp
    sim/modbus_server_test.cpp
    sim/program_util_test.cpp
    sim/qdts_model_test.cpp
    sim/k5_network_served_test.cpp
    sim/scenario_test.cpp
    device/served_model_test.cpp
    station/server_test.cpp
    station/serial_mac_test.cpp
    station/reporting_test.cpp
    sequencer/module_reports_test.cpp
    meter/meter_pty_test.cpp
    platform/serial_port_test.cpp
    dravlekm/tcp_transport_test.cpp
    dravlekm/qdm_test.cpp
    sim/flash_memory_test.cpp
    fuzz/fuzz_support_test.cpp)
