# Calls the station-run benchmark wraps at link time (GNU ld --wrap): every
# device library operation the station makes, the socket calls that carry
# the test-server requests, and the checked flash update (qdt::FlashUpdateChecked,
# by its mangled name) whose read-back the benchmark measures. station_run_bench.cpp defines a __wrap_ function for
# each, which times the call and passes it on to __real_.
set(QDTEST_WRAPPED_CALLS)
foreach(call
    QDM_OpenS QDM_Close QDM_MBFBComm QDM_eReadAddress QDM_eWriteAddress QDM_eReadName
    QDM_eWriteName QDM_eReadNames QDM_eStreamStart QDM_eStreamRead QDM_eStreamStop
    QDM_ReadLibraryConfigS
    connect poll send recv close
    _ZN3qdt18FlashUpdateCheckedEijjiPKhPNS_15FlashDifferenceE)
  list(APPEND QDTEST_WRAPPED_CALLS "LINKER:--wrap=${call}")
endforeach()
