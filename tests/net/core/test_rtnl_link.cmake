# The module requests of link creation are answered by the test itself.
zelvo_test_link_static(${ZELVO_TEST_TARGET})
