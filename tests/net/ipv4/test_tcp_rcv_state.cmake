# Wraps the drop and TIME_WAIT hand-over at link time: the state tests read each drop's reason and the TIME_WAIT hand-overs.
zelvo_test_link_static(${ZELVO_TEST_TARGET})
target_link_options(${ZELVO_TEST_TARGET} PRIVATE -Wl,--wrap=_Z16kfree_skb_reasonP7sk_buff15skb_drop_reason
		    -Wl,--wrap=_Z13tcp_time_waitP4sockii)
