# A large JSON reply read by the patient lookup and the search read: peak memory as a multiple
# of the reply, beside the reading before, in one run; and a reply over the JSON bound.
add_executable(json_reply_bench ${CMAKE_CURRENT_SOURCE_DIR}/json_reply_bench.cpp)
target_compile_options(json_reply_bench PRIVATE ${BRIDGE_WARNINGS})
target_compile_definitions(json_reply_bench PRIVATE BRIDGE_DOCUMENT_SERVER="${CMAKE_CURRENT_SOURCE_DIR}/document_server.js")
target_link_libraries(json_reply_bench PRIVATE cezih http_testpeer test_support logger)
