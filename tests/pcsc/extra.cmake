# The pcscd suite loads the built module as a client does, reads the per-reader segment it shares
# between processes, and starts qor-cardsim itself.
add_dependencies(test_pcsc qorpkcs11 qor-cardsim)
target_compile_definitions(test_pcsc PRIVATE QOR_MODULE_PATH="$<TARGET_FILE:qorpkcs11>")
target_link_libraries(test_pcsc PRIVATE qor_cryptoki ${CMAKE_DL_LIBS})
