// Device names, indexes and lookups: valid names, pattern numbering with
// its round trip and exhaustion, alternative names, index reservation, and
// the lookups by name, index, address, type and flags.
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include <zelvo/netdevice.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <net/net_namespace.h>
#include <uapi/socket.h>

namespace {

// These tests list devices straight into the boot namespace with list_netdevice, without full
// registration, so names, indexes and lookups are exercised alone. The fixture's add allocates a
// device, gives it a name entry and a reserved index, lists it and remembers it in devs; TearDown
// unlists and frees what devs holds. SetUp and TearDown compare the number of live slab objects,
// so an entry or string that is not given back fails the test that lost it. Changes to the lists
// and to the index table are made under rtnl_lock.
void plain_setup(struct net_device *dev) { dev->tx_queue_len = 1; }

// The copy has to come from kmalloc because alternative names are released with kfree. A
// successful netdev_name_node_alt_create takes the string over; after a refusal it still belongs
// to the caller.
char *kstr(const std::string &s)
{
	char *p = (char *)kmalloc(s.size() + 1, GFP_KERNEL);
	memcpy(p, s.c_str(), s.size() + 1);
	return p;
}

class names_test : public testing::Test {
protected:
	static void SetUpTestSuite() { ktest_netdev_boot(); }
	void SetUp() override { objects = live(); }
	void TearDown() override
	{
		// All devices leave the lists in one locked section before the first is freed, so no
		// listed device ever points at freed memory.
		rtnl_lock();
		for (struct net_device *d : devs)
			unlist_netdevice(d);
		rtnl_unlock();
		for (struct net_device *d : devs) {
			struct dev_name_entry *alt, *tmp;
			// The loop frees the entry it stands on, so the next one has to be read beforehand,
			// which the _safe form does with tmp.
			list_for_each_entry_safe(alt, tmp, &d->name_entry->alt_link, alt_link) {
				kfree(alt->name);
				kfree(alt);
			}
			// The name entry is reached through the device, so it goes before the device itself.
			netdev_name_entry_free(d);
			free_netdev(d);
		}
		EXPECT_EQ(live(), objects) << "slab objects leaked";
	}
	static unsigned long live()
	{
		// Memory whose release waits for a grace period would still count as live, so one is
		// completed before counting.
		rcu_test_end_grace_period();
		return ktest_slab_live_objects();
	}
	// A device listed in the boot namespace under the next free index.
	struct net_device *add(const char *name, u16 type = 1, const u8 *addr = nullptr, u8 addr_len = 0)
	{
		// The name is taken literally: add never resolves a pattern, so "new%d" is listed with its
		// percent sign until dev_alloc_name replaces it.
		struct net_device *dev = alloc_netdev(0, name, NAME_USER, plain_setup);
		EXPECT_NE(dev, nullptr);
		EXPECT_EQ(netdev_name_entry_alloc(dev), 0);
		dev->type = type;
		dev->addr_len = addr_len;
		if (addr)
			dev_addr_set(dev, addr);
		rtnl_lock();
		// Index 0 asks for the next free one. Reserving and listing happen under one hold of the
		// lock.
		dev->ifindex = ifindex_reserve(&init_net, 0);
		EXPECT_GT(dev->ifindex, 0);
		list_netdevice(dev);
		rtnl_unlock();
		devs.push_back(dev);
		return dev;
	}
	int alloc_name(const char *pattern, std::string *out = nullptr)
	{
		char buf[IFNAMSIZ];
		rtnl_lock();
		int ret = name_prepare(&init_net, pattern, buf);
		rtnl_unlock();
		// The buffer is copied out only on success, so after an error the caller's string keeps
		// its earlier value.
		if (out && !ret)
			*out = buf;
		return ret;
	}
	unsigned long objects;
	std::vector<struct net_device *> devs;
};

} // namespace

TEST(dev_names, valid_names)
{
	// Fifteen characters are the longest valid name, since the terminator needs the sixteenth
	// byte. A percent sign is valid here, which lets patterns pass the same check as finished
	// names.
	struct {
		const char *name;
		bool valid;
	} cases[] = {{"eth0", true}, {"0123456789abcde", true}, {"0123456789abcdef", false}, {"", false},
		     {".", false},   {"..", false},		{"...", true},		       {"a b", false},
		     {"a\tb", false}, {"a/b", false},		{"a:b", false},		       {"eth%d", true}};
	for (auto &c : cases)
		EXPECT_EQ(dev_valid_name(c.name), c.valid) << '"' << c.name << '"';
}

TEST_F(names_test, a_pattern_takes_the_first_unit_whose_name_prints_back)
{
	// Units 0 and 2 are taken, so the gap at 1 is chosen rather than 3.
	add("eth0");
	add("eth2");
	std::string name;
	EXPECT_EQ(alloc_name("eth%d", &name), 0);
	EXPECT_EQ(name, "eth1");
	struct net_device *dev = add("new%d");
	rtnl_lock();
	// alloc_name only computed "eth1" and claimed nothing, so the unit is still free here.
	// dev_alloc_name writes the name into the device and returns the unit.
	EXPECT_EQ(dev_alloc_name(dev, "eth%d"), 1);
	rtnl_unlock();
	EXPECT_STREQ(dev->name, "eth1");

	// eth007 scans as 7 but prints back as eth7: it takes no unit.
	for (const char *n : {"eth3", "eth4", "eth5", "eth6", "eth007"})
		add(n);
	// Units 0 to 6 are now taken, 1 by the device renamed above.
	EXPECT_EQ(alloc_name("eth%d", &name), 0);
	EXPECT_EQ(name, "eth7");

	// A pattern may hold one %d and no other conversion, and the text around it must itself be a
	// valid name.
	for (const char *bad : {"a%d%d", "a%x", "a%", "a b%d"})
		EXPECT_EQ(alloc_name(bad), -EINVAL) << bad;
	// Without a percent sign the name is used as it stands: refused when taken, returned unchanged
	// when free.
	EXPECT_EQ(alloc_name("eth0"), -EEXIST);
	EXPECT_EQ(alloc_name("eth9", &name), 0);
	EXPECT_EQ(name, "eth9");
}

TEST_F(names_test, every_unit_taken_and_a_cut_name_that_exists)
{
	// Alternative names count like primary ones.
	struct net_device *dev = add("eth0");
	// Together with the primary eth0 this takes the 32768 units from 0 to 32767. The name one past
	// them is still offered once, and only when that exists too does the pattern fail.
	for (int i = 1; i < 32768; i++)
		ASSERT_EQ(netdev_name_node_alt_create(dev, kstr("eth" + std::to_string(i))), 0);
	std::string name;
	EXPECT_EQ(alloc_name("eth%d", &name), 0);
	EXPECT_EQ(name, "eth32768");
	ASSERT_EQ(netdev_name_node_alt_create(dev, kstr("eth32768")), 0);
	EXPECT_EQ(alloc_name("eth%d"), -ENFILE);

	// Unit 100 of a 15-character pattern is cut to the name of unit 10.
	struct net_device *x = add("x");
	// The prefix has 13 characters, so units 0 to 99 fit in 15. Unit 100 would need 16 and loses
	// its last digit.
	for (int i = 0; i < 100; i++)
		ASSERT_EQ(netdev_name_node_alt_create(x, kstr("abcdefghijklm" + std::to_string(i))), 0);
	EXPECT_EQ(alloc_name("abcdefghijklm%d"), -ENFILE);
}

TEST_F(names_test, alternative_names_find_their_device_and_go_only_from_it)
{
	struct net_device *a = add("a0"), *b = add("b0");
	ASSERT_EQ(netdev_name_node_alt_create(a, kstr("uplink")), 0);
	rcu_read_lock();
	EXPECT_EQ(dev_get_by_name_rcu(&init_net, "uplink"), a);
	rcu_read_unlock();
	// "b0" is the primary name of another device: primary and alternative names share one space.
	// The refused string is freed here because nobody took it over.
	char *dup = kstr("b0");
	EXPECT_EQ(netdev_name_node_alt_create(a, dup), -EEXIST);
	kfree(dup);
	// A name that exists but is not an alternative name of this device gives -EINVAL, a name
	// nobody has gives -ENOENT.
	EXPECT_EQ(netdev_name_node_alt_destroy(a, "a0"), -EINVAL) << "the primary name";
	EXPECT_EQ(netdev_name_node_alt_destroy(b, "uplink"), -EINVAL) << "another device's";
	EXPECT_EQ(netdev_name_node_alt_destroy(a, "nothing"), -ENOENT);
	EXPECT_EQ(netdev_name_node_alt_destroy(a, "uplink"), 0);
	EXPECT_EQ(__dev_get_by_name(&init_net, "uplink"), nullptr);
	EXPECT_TRUE(list_empty(&a->name_entry->alt_link));
}

TEST_F(names_test, indexes_are_reserved_before_their_devices_are_listed)
{
	rtnl_lock();
	EXPECT_EQ(ifindex_reserve(&init_net, -1), -EINVAL);
	// A reservation blocks the number for others while lookups still find no device under it, so a
	// device can own its index before it becomes visible.
	EXPECT_EQ(ifindex_reserve(&init_net, 700), 700);
	EXPECT_EQ(ifindex_reserve(&init_net, 700), -EBUSY) << "reserved, not listed";
	EXPECT_EQ(__dev_get_by_index(&init_net, 700), nullptr);
	ifindex_release(&init_net, 700);
	EXPECT_EQ(ifindex_reserve(&init_net, 700), 700);
	ifindex_release(&init_net, 700);
	// Cyclic: the next index after the last handed out, never 0.
	int first = ifindex_reserve(&init_net, 0), second = ifindex_reserve(&init_net, 0);
	EXPECT_GT(first, 0);
	EXPECT_EQ(second, first + 1);
	// With first = 10 and second = 11, releasing 10 still makes 12 the next index handed out.
	ifindex_release(&init_net, first);
	EXPECT_EQ(ifindex_reserve(&init_net, 0), second + 1) << "a released index is not handed out again at once";
	ifindex_release(&init_net, second);
	// This index was reserved inside the expectation above and is given back here.
	ifindex_release(&init_net, second + 1);
	rtnl_unlock();
}

TEST_F(names_test, lookups_by_name_index_address_type_and_flags)
{
	const u8 mac[6] = {0x02, 0, 0, 0, 0, 7};
	// Two devices share type and address so that listing order decides between them; the third has
	// another type and no address.
	struct net_device *a = add("a0", 1, mac, 6), *b = add("b0", 1, mac, 6), *c = add("c0", 776);
	b->flags = IFFLAG_UP | IFFLAG_LOOPBACK;
	rtnl_lock();
	EXPECT_EQ(__dev_get_by_name(&init_net, "b0"), b);
	EXPECT_EQ(__dev_get_by_name(&init_net, "b"), nullptr);
	EXPECT_EQ(__dev_get_by_index(&init_net, c->ifindex), c);
	EXPECT_EQ(dev_getbyhwaddr(&init_net, 1, (const char *)mac), a) << "the first listed";
	EXPECT_EQ(dev_getbyhwaddr(&init_net, 774, (const char *)mac), nullptr) << "no device of the type";
	// The last argument is the mask of flags to compare. The device b has both flags, so wanting
	// UP without LOOPBACK fails under the full mask, while a mask of UP alone ignores LOOPBACK.
	EXPECT_EQ(__dev_get_by_flags(&init_net, IFFLAG_UP, IFFLAG_UP | IFFLAG_LOOPBACK), nullptr);
	EXPECT_EQ(__dev_get_by_flags(&init_net, IFFLAG_UP | IFFLAG_LOOPBACK, IFFLAG_UP), b);
	rtnl_unlock();

	struct net_device *held = dev_get_by_index(&init_net, b->ifindex);
	EXPECT_EQ(held, b);
	// One reference dates from the allocation, the other was taken by the lookup and has to be put
	// back by its caller.
	EXPECT_EQ(netdev_refcnt_read(b), 2);
	netdev_ref_put(b);
	held = dev_getfirstbyhwtype(&init_net, 776);
	EXPECT_EQ(held, c);
	netdev_ref_put(c);
	EXPECT_EQ(dev_get_by_name(&init_net, "none"), nullptr);

	char name[IFNAMSIZ];
	EXPECT_EQ(netdev_get_name(&init_net, name, c->ifindex), 0);
	EXPECT_STREQ(name, "c0");
	EXPECT_EQ(netdev_get_name(&init_net, name, 0x7ffffff0), -ENODEV);
	EXPECT_EQ(dev_get_iflink(c), c->ifindex);

	struct sockaddr sa;
	// The 0xff fill shows that the zero bytes expected below were really written by the call.
	memset(&sa, 0xff, sizeof(sa));
	EXPECT_EQ(dev_get_mac_address(&sa, &init_net, (char *)"c0"), 0);
	EXPECT_EQ(sa.sa_family, 776);
	EXPECT_EQ(std::string(sa.sa_data, 14), std::string(14, '\0')) << "no address: 14 zero bytes";
	EXPECT_EQ(dev_get_mac_address(&sa, &init_net, (char *)"a0"), 0);
	EXPECT_EQ(memcmp(sa.sa_data, mac, 6), 0);
	EXPECT_EQ(dev_get_mac_address(&sa, &init_net, (char *)"zz"), -ENODEV);

	// Unlisted, a device is found no more; the sequence moved past it.
	u32 seq = init_net.dev_list_seq;
	rtnl_lock();
	unlist_netdevice(c);
	EXPECT_EQ(__dev_get_by_name(&init_net, "c0"), nullptr);
	EXPECT_EQ(__dev_get_by_index(&init_net, c->ifindex), nullptr);
	// The device is listed again because TearDown unlists every device in devs. Unlisting and
	// listing each advance the sequence by one.
	list_netdevice(c);
	rtnl_unlock();
	EXPECT_EQ(init_net.dev_list_seq, seq + 2);
}
