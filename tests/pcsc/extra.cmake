# The pcscd suite also loads the built module, as a client does, and reads
# the per-reader segment it shares between processes.
if(TARGET test_pcsc)
  add_dependencies(test_pcsc qorpkcs11)
  target_compile_definitions(test_pcsc PRIVATE QOR_MODULE_PATH="$<TARGET_FILE:qorpkcs11>")
  target_link_libraries(test_pcsc PRIVATE qor_cryptoki ${CMAKE_DL_LIBS})
endif()

# The runner test starts qor-cardsim itself.
if(TARGET test_pcsc AND TARGET qor-cardsim)
  add_dependencies(test_pcsc qor-cardsim)
endif()
