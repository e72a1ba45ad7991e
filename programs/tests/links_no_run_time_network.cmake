# cmake -DPROGRAM=path -P links_no_run_time_network.cmake
# A program carries its networks built in: loading one at run time (the Python
# module's way) must not be linked into it. Its own passes must be seen, so that
# a symbol table that says nothing cannot pass.
execute_process(COMMAND nm -C "${PROGRAM}" OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm ${PROGRAM} failed: ${status}")
endif()
if(NOT symbols MATCHES "forward_etth1")
  message(FATAL_ERROR "${PROGRAM}: no forward_etth1 in its symbols; cannot tell what is linked")
endif()
foreach(unwanted "patchtst::load_network" "patchtst::unrolled::forward\\(")
  if(symbols MATCHES "${unwanted}")
    message(FATAL_ERROR "${PROGRAM} links ${unwanted}")
  endif()
endforeach()
message(STATUS "${PROGRAM}: no run-time network loading linked")
