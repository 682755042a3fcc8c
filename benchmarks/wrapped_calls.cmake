# Calls the station-run benchmark wraps at link time (GNU ld --wrap): every
# device library operation the station makes, and the socket calls that carry
# the test-server requests. station_run_bench.cpp defines a __wrap_ function for
# each, which times the call and passes it on to __real_.
set(QDTEST_WRAPPED_CALLS)
foreach(call
    QDM_OpenS QDM_Close QDM_MBFBComm QDM_eReadAddress QDM_eWriteAddress QDM_eReadName
    QDM_eWriteName QDM_eReadNames QDM_eStreamStart QDM_eStreamRead QDM_eStreamStop
    QDM_ReadLibraryConfigS
    connect poll send recv close)
  list(APPEND QDTEST_WRAPPED_CALLS "LINKER:--wrap=${call}")
endforeach()
