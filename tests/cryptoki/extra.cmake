# The Cryptoki suite calls the module linked in and also loads the built
# module to check what a client sees of it.
if(TARGET test_cryptoki)
  add_dependencies(test_cryptoki qorpkcs11)
  target_compile_definitions(test_cryptoki PRIVATE QOR_MODULE_PATH="$<TARGET_FILE:qorpkcs11>")
  target_link_libraries(test_cryptoki PRIVATE ${CMAKE_DL_LIBS})
  # The login dialog runs through the platform tests' stand-in dialog library.
  add_dependencies(test_cryptoki qor_test_pindialog)
  target_compile_definitions(test_cryptoki PRIVATE
    QOR_TEST_PINDIALOG_PATH="$<TARGET_FILE:qor_test_pindialog>")
endif()
