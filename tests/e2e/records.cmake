# Clinical record jobs (prescriptions, referrals, immunizations) of the built agent in real
# mode, over the card's mutual TLS, against the CEZIH stand-in.
bridge_test(records_e2e_test LABEL e2e SOURCES ${CMAKE_CURRENT_LIST_DIR}/records_e2e_test.cpp
            LIBS e2e_support ws_testhub cezih_standin)
add_dependencies(records_e2e_test bridge)
