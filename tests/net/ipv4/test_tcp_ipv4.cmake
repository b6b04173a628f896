# Wraps the drop at link time: the tests read each drop's reason.
zelvo_test_link_static(${ZELVO_TEST_TARGET})
target_link_options(${ZELVO_TEST_TARGET} PRIVATE -Wl,--wrap=_Z16kfree_skb_reasonP7sk_buff15skb_drop_reason)
