# The storage codecs: known-answer vectors, round trips and corrupt input.
qor_test_suite(storage storage LIBS qor_token_storage qor_objects)
