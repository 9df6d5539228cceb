# The lookup and registry jobs of the built agent in real mode against the CEZIH stand-in.
bridge_test(registry_e2e_test LABEL e2e SOURCES ${CMAKE_CURRENT_LIST_DIR}/registry_e2e_test.cpp
            LIBS e2e_support ws_testhub cezih_standin)
add_dependencies(registry_e2e_test bridge)
