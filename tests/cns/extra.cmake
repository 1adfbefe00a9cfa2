qor_test_suite(cns cns LIBS qor_cryptoki_module qor_cryptoki qor_cns qor_cardsim qor_transport qor_test_support)
# The listing counts run on the demonstration card, which the module itself makes.
target_sources(test_cns PRIVATE ${CMAKE_SOURCE_DIR}/cardsim/demo/DemoContent.cpp)

# qor-cns-objects: public objects written through the CNS token onto a card in a PC/SC reader (cns_clients_e2e).
add_executable(qor-cns-objects ${CMAKE_CURRENT_LIST_DIR}/tools/qor_cns_objects.cpp)
target_link_libraries(qor-cns-objects PRIVATE qor_cns qor_cardsim qor_transport qor_test_support)

# bench_cns: APDUs and time of a cold and a warm listing through the module; ctest runs the in-process part once.
if(QOR_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
  add_executable(bench_cns ${CMAKE_SOURCE_DIR}/benchmarks/bench_cns.cpp ${CMAKE_SOURCE_DIR}/cardsim/demo/DemoContent.cpp)
  target_link_libraries(bench_cns PRIVATE qor_cryptoki_module qor_cryptoki qor_cns qor_cardsim qor_transport
                        qor_test_support benchmark::benchmark)
  add_test(NAME bench_cns_smoke
    COMMAND bench_cns --benchmark_min_time=0.01 "--benchmark_filter=^InProcess_")
  set_tests_properties(bench_cns_smoke PROPERTIES TIMEOUT 120)
endif()

# qor-stress: processes and threads changing objects of one card at once through the module (cns_stress_e2e).
add_executable(qor-stress ${CMAKE_CURRENT_LIST_DIR}/tools/qor_stress.cpp)
target_link_libraries(qor-stress PRIVATE qor_platform ${CMAKE_DL_LIBS} Threads::Threads)
