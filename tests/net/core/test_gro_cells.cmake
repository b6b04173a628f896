# Buffers freed on their way out are seen with their drop reason.
zelvo_test_link_static(${ZELVO_TEST_TARGET})
target_link_options(${ZELVO_TEST_TARGET} PRIVATE -Wl,--wrap=_Z16kfree_skb_reasonP7sk_buff15skb_drop_reason)
