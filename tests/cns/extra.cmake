# The CNS token over the simulated card in process: recognition, file
# places and names, the role map, transactions, token information and the
# directory scan.
qor_test_suite(cns cns LIBS qor_cns qor_cardsim qor_transport qor_test_support)
