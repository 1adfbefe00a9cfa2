# The CNS token over the simulated card in process: recognition, file
# places and names, the role map, transactions, token information and the
# directory scan.
qor_test_suite(cns cns LIBS qor_cryptoki_module qor_cryptoki qor_cns qor_cardsim qor_transport qor_test_support)

# qor-cns-objects: public objects written onto a CNS card through the CNS
# token (a simulated card's image file, or a card in a PC/SC reader).
add_executable(qor-cns-objects ${CMAKE_CURRENT_LIST_DIR}/tools/qor_cns_objects.cpp)
target_link_libraries(qor-cns-objects PRIVATE qor_cns qor_cardsim qor_transport qor_test_support)

# Real clients against the module and the private pcscd with a CNS card
# holding public objects (not in the sanitizer build: the clients cannot load
# a module built with the sanitizers' runtime).
find_program(QOR_PKCS11_TOOL pkcs11-tool)
find_program(QOR_P11TOOL p11tool)
if(QOR_PKCS11_TOOL AND QOR_P11TOOL AND TARGET qor-cardsim AND NOT QOR_SANITIZE)
  add_test(NAME cns_clients_e2e
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/clients_e2e.sh $<TARGET_FILE:qor-cardsim> $<TARGET_FILE:qor-cns-objects>
            $<TARGET_FILE:qorpkcs11> ${QOR_PKCS11_TOOL} ${QOR_P11TOOL})
  set_tests_properties(cns_clients_e2e PROPERTIES RESOURCE_LOCK pcscd TIMEOUT 180)
endif()

# bench_cns: APDUs and time of a cold and a warm listing of a CNS card's
# objects through the module (see benchmarks/bench_cns.cpp); built with the
# tests, whose support library it uses; ctest runs the in-process part once.
if(QOR_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
  add_executable(bench_cns ${CMAKE_SOURCE_DIR}/benchmarks/bench_cns.cpp)
  target_link_libraries(bench_cns PRIVATE qor_cryptoki_module qor_cryptoki qor_cns qor_cardsim qor_transport
                        qor_test_support benchmark::benchmark)
  add_test(NAME bench_cns_smoke
    COMMAND bench_cns --benchmark_min_time=0.01 "--benchmark_filter=^InProcess_")
  set_tests_properties(bench_cns_smoke PROPERTIES TIMEOUT 120)
endif()

# Real clients write objects to a personalised card through the module and
# the private pcscd.
if(QOR_PKCS11_TOOL AND QOR_P11TOOL AND TARGET qor-cardsim AND NOT QOR_SANITIZE)
  add_test(NAME cns_writes_clients_e2e
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/writes_clients_e2e.sh $<TARGET_FILE:qor-cardsim> $<TARGET_FILE:qorpkcs11>
            ${QOR_PKCS11_TOOL} ${QOR_P11TOOL})
  set_tests_properties(cns_writes_clients_e2e PROPERTIES RESOURCE_LOCK pcscd TIMEOUT 180)
endif()

# A user's long session through the module and the private pcscd: key
# pairs, certificates, objects that grow and shrink, deletions, a full card.
if(QOR_PKCS11_TOOL AND TARGET qor-cardsim AND NOT QOR_SANITIZE)
  add_test(NAME writes_growth_e2e
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/writes_growth_e2e.sh $<TARGET_FILE:qor-cardsim> $<TARGET_FILE:qorpkcs11>
            ${QOR_PKCS11_TOOL})
  set_tests_properties(writes_growth_e2e PROPERTIES RESOURCE_LOCK pcscd TIMEOUT 600)
endif()

# qor-stress: processes and threads that make, relabel and destroy objects
# on one card at once through the module. Through the private pcscd it runs
# 8 processes of 8 threads for 20 seconds; a process that hangs is killed
# and fails the test.
add_executable(qor-stress ${CMAKE_CURRENT_LIST_DIR}/tools/qor_stress.cpp)
target_link_libraries(qor-stress PRIVATE qor_platform ${CMAKE_DL_LIBS} Threads::Threads)
if(TARGET qor-cardsim AND NOT QOR_SANITIZE)
  add_test(NAME cns_stress_e2e
    COMMAND $<TARGET_FILE:qor-cardsim> --pcscd --content personalised --
            $<TARGET_FILE:qor-stress> $<TARGET_FILE:qorpkcs11> 8 8 20)
  set_tests_properties(cns_stress_e2e PROPERTIES RESOURCE_LOCK pcscd TIMEOUT 150)
endif()

# The simulated card's demonstration content through pcscd and the module.
if(QOR_PKCS11_TOOL AND TARGET qor-cardsim AND NOT QOR_SANITIZE)
  add_test(NAME cardsim_demo_content_e2e
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/demo_content_e2e.sh $<TARGET_FILE:qor-cardsim> $<TARGET_FILE:qorpkcs11>
            ${QOR_PKCS11_TOOL})
  set_tests_properties(cardsim_demo_content_e2e PROPERTIES RESOURCE_LOCK pcscd TIMEOUT 120)
endif()

# A protected object through pcscd and the module with PyKCS11.
if(TARGET qor-cardsim AND NOT QOR_SANITIZE)
  add_test(NAME cns_protected_object_e2e
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/protected_object_e2e.sh $<TARGET_FILE:qor-cardsim> $<TARGET_FILE:qorpkcs11>)
  set_tests_properties(cns_protected_object_e2e PROPERTIES RESOURCE_LOCK pcscd TIMEOUT 120)
endif()

# Secure-messaging sessions the module opens itself, through pcscd on the
# shipped module: secret keys, a private-key import, random bytes, the token
# keys seen by a fresh process, the signature application's activation.
if(QOR_PKCS11_TOOL AND TARGET qor-cardsim AND NOT QOR_SANITIZE)
  add_test(NAME secure_messaging_e2e
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/secure_messaging_e2e.sh $<TARGET_FILE:qor-cardsim> $<TARGET_FILE:qorpkcs11>
            ${QOR_PKCS11_TOOL})
  set_tests_properties(secure_messaging_e2e PROPERTIES RESOURCE_LOCK pcscd TIMEOUT 180)
endif()
