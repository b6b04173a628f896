# Wraps the buffer free and the transmit at link time: the test sees each drop
# reason and the tunnel metadata of each packet sent.
zelvo_test_link_static(${ZELVO_TEST_TARGET})
target_link_options(${ZELVO_TEST_TARGET} PRIVATE -Wl,--wrap=_Z16kfree_skb_reasonP7sk_buff15skb_drop_reason
  -Wl,--wrap=_Z16__dev_queue_xmitP7sk_buffP10net_device)
