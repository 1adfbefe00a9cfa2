# User and ticket login, logout and token information over the CNS token and
# the simulated card, with the tests' PIN-dialog library (handed to the test
# program by path).
qor_test_suite(login login LIBS qor_cns qor_cardsim qor_transport qor_test_support ${CMAKE_DL_LIBS})
if(TARGET test_login)
  add_dependencies(test_login qor_test_pindialog)
  target_compile_definitions(test_login PRIVATE QOR_TEST_PINDIALOG_PATH="$<TARGET_FILE:qor_test_pindialog>")
endif()

# qor-login-objects: a card image with a public and a private data object.
add_executable(qor-login-objects ${CMAKE_CURRENT_LIST_DIR}/tools/qor_login_objects.cpp)
target_link_libraries(qor-login-objects PRIVATE qor_cns qor_cardsim qor_transport qor_test_support)

# pkcs11-tool logs in through the module and the private pcscd (not in the
# sanitizer build: the client cannot load a module built with the
# sanitizers' runtime).
find_program(QOR_PKCS11_TOOL pkcs11-tool)
if(QOR_PKCS11_TOOL AND TARGET qor-cardsim AND NOT QOR_SANITIZE)
  add_test(NAME login_clients_e2e
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/clients_e2e.sh $<TARGET_FILE:qor-cardsim> $<TARGET_FILE:qor-login-objects>
            $<TARGET_FILE:qorpkcs11> ${QOR_PKCS11_TOOL})
  set_tests_properties(login_clients_e2e PROPERTIES RESOURCE_LOCK pcscd TIMEOUT 180)
endif()
