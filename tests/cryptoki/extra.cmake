# The Cryptoki suite calls the module linked in and also loads the built
# module to check what a client sees of it.
if(TARGET test_cryptoki)
  add_dependencies(test_cryptoki qorpkcs11)
  target_compile_definitions(test_cryptoki PRIVATE QOR_MODULE_PATH="$<TARGET_FILE:qorpkcs11>")
  target_link_libraries(test_cryptoki PRIVATE ${CMAKE_DL_LIBS})
endif()
