# The pcscd suite also loads the built module, as a client does, and reads
# the per-reader segment it shares between processes.
if(TARGET test_pcsc)
  add_dependencies(test_pcsc qorpkcs11)
  target_compile_definitions(test_pcsc PRIVATE QOR_MODULE_PATH="$<TARGET_FILE:qorpkcs11>")
  target_link_libraries(test_pcsc PRIVATE qor_cryptoki ${CMAKE_DL_LIBS})
endif()

# Real clients against the module and the private pcscd with the simulated
# card: pkcs11-tool and p11tool load it and show its slots.
find_program(QOR_PKCS11_TOOL pkcs11-tool)
find_program(QOR_P11TOOL p11tool)
# Not in the sanitizer build: the clients cannot load a module built with
# the sanitizers' runtime.
if(QOR_PKCS11_TOOL AND QOR_P11TOOL AND TARGET qor-cardsim AND NOT QOR_SANITIZE)
  add_test(NAME cryptoki_clients_e2e
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/clients_e2e.sh $<TARGET_FILE:qor-cardsim> $<TARGET_FILE:qorpkcs11>
            ${QOR_PKCS11_TOOL} ${QOR_P11TOOL})
  set_tests_properties(cryptoki_clients_e2e PROPERTIES RESOURCE_LOCK pcscd TIMEOUT 120)
endif()

# The runner test starts qor-cardsim itself.
if(TARGET test_pcsc AND TARGET qor-cardsim)
  add_dependencies(test_pcsc qor-cardsim)
endif()

# Every client once against the installed module (pkcs11-tool, p11tool,
# p11-kit, NSS, PyKCS11) and a personalised simulated card.
find_program(QOR_MODUTIL modutil)
if(QOR_PKCS11_TOOL AND QOR_P11TOOL AND QOR_MODUTIL AND TARGET qor-cardsim AND NOT QOR_SANITIZE)
  add_test(NAME cryptoki_clients_life_e2e
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/clients_life_e2e.sh $<TARGET_FILE:qor-cardsim> ${CMAKE_BINARY_DIR})
  set_tests_properties(cryptoki_clients_life_e2e PROPERTIES RESOURCE_LOCK pcscd TIMEOUT 180)
endif()
