# The hub link: job round trips through the real WebSocket link beside a bare echo client,
# and the mixed load of card-signed sends and lookups on a SoftHSM card.
add_executable(hub_link_bench ${CMAKE_CURRENT_SOURCE_DIR}/hub_link_bench.cpp)
target_compile_options(hub_link_bench PRIVATE ${BRIDGE_WARNINGS})
target_compile_definitions(hub_link_bench PRIVATE BRIDGE_ECHO_SCRIPT="${PROJECT_SOURCE_DIR}/tests/peers/echo-client.js")
target_link_libraries(hub_link_bench PRIVATE ws jobs iti65 bridgecore pkcs_testcard ws_testhub logger Boost::headers
                                             Threads::Threads)
