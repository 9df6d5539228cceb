# Signed messages for real: the built `bridge` over a SoftHSM card, with the remote signer on
# the CEZIH stand-in, signing concurrent encounter, condition and foreign-patient jobs.
bridge_test(messages_e2e_test LABEL e2e SOURCES ${CMAKE_CURRENT_LIST_DIR}/messages_e2e_test.cpp
            LIBS e2e_support ws_testhub cezih_standin)
add_dependencies(messages_e2e_test bridge)
