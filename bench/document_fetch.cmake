# A document fetch in real mode over HTTPS on loopback: peak memory and time beside base64.
add_executable(document_fetch_bench ${CMAKE_CURRENT_SOURCE_DIR}/document_fetch_bench.cpp)
target_compile_options(document_fetch_bench PRIVATE ${BRIDGE_WARNINGS})
target_compile_definitions(document_fetch_bench PRIVATE BRIDGE_DOCUMENT_SERVER="${CMAKE_CURRENT_SOURCE_DIR}/document_server.js")
target_link_libraries(document_fetch_bench PRIVATE jobs ws http_testpeer test_support logger)
