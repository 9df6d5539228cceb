# CEZIH for real: the card client over mutual TLS and the client-credentials client, against
# the CEZIH stand-in, with jobs from the test hub.
bridge_test(cezih_e2e_test LABEL e2e SOURCES ${CMAKE_CURRENT_LIST_DIR}/cezih_e2e_test.cpp
            LIBS e2e_support ws_testhub cezih_standin)
add_dependencies(cezih_e2e_test bridge)
