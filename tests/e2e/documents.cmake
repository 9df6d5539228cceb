# Document search and fetch for real: the built agent with client credentials against the
# CEZIH stand-in, with jobs from the test hub.
bridge_test(documents_e2e_test LABEL e2e SOURCES ${CMAKE_CURRENT_LIST_DIR}/documents_e2e_test.cpp
            LIBS e2e_support ws_testhub cezih_standin)
add_dependencies(documents_e2e_test bridge)
