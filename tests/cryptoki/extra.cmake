# The Cryptoki suite also loads the built module to check what a client sees of it, and runs the login dialog
# through the tests' stand-in dialog library.
if(TARGET test_cryptoki)
  add_dependencies(test_cryptoki qorpkcs11 qor_test_pindialog)
  target_compile_definitions(test_cryptoki PRIVATE QOR_MODULE_PATH="$<TARGET_FILE:qorpkcs11>"
    QOR_TEST_PINDIALOG_PATH="$<TARGET_FILE:qor_test_pindialog>")
  target_link_libraries(test_cryptoki PRIVATE ${CMAKE_DL_LIBS})
endif()
