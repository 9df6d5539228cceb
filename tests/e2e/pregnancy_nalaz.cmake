# Pregnancy registration and findings for real: the built agent over the card against the
# CEZIH stand-in, with jobs from the test hub.
bridge_test(pregnancy_nalaz_e2e_test LABEL e2e SOURCES ${CMAKE_CURRENT_LIST_DIR}/pregnancy_nalaz_test.cpp
            LIBS e2e_support ws_testhub cezih_standin)
add_dependencies(pregnancy_nalaz_e2e_test bridge)
