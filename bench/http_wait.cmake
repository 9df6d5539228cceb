# Requests in flight against a server that never answers: the CPU the waiting costs.
add_executable(http_wait_bench ${CMAKE_CURRENT_SOURCE_DIR}/http_wait_bench.cpp)
target_compile_options(http_wait_bench PRIVATE ${BRIDGE_WARNINGS})
target_link_libraries(http_wait_bench PRIVATE http http_testpeer Threads::Threads)
