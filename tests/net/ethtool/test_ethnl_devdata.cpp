// The family's messages about the hardware behind a device: module EEPROM
// pages (their checks, the paged and the legacy reads), the module power
// policy, the UDP tunnel tables a device offloads, and FEC with its
// per-lane counters.
#include <cstring>
#include <vector>

#include "ethnl_env.h"
#include "support/kboot.h"
#include <net/udp_tunnel_nic.h>
#include <zelvo/byteorder.h>

namespace {

// State of the pretend driver. The dd_ functions below record their calls here and answer from
// here, so a test sets the fields before a request and reads the records after it. SetUp puts a
// fresh copy in place for each test.
struct dd_drv {
	/* Paged reads: each request; the result (-1: the length asked). */
	std::vector<struct ethtool_module_eeprom> pages;
	// Any other value is returned as it stands: 5 plays a short read, -EIO a failing device.
	int page_result = -1;
	/* Legacy module reads: the offset and length of each. */
	std::vector<std::pair<u32, u32>> legacy;
	// 512 is the EEPROM length the driver claims, which bounds the legacy reads; tests that need
	// another length overwrite it.
	struct ethtool_modinfo modinfo = {0, ETH_MODULE_SFF_8472, 512, {}};
	struct ethtool_module_power_mode_params power = {ETHTOOL_MODULE_POWER_MODE_POLICY_HIGH,
							 ETHTOOL_MODULE_POWER_MODE_HIGH};
	int power_gets = 0, power_sets = 0;
	// The active mode is RS and the configured ones are RS with automatic. The set test builds on
	// this as the current state.
	struct ethtool_fecparam fec = {0, ETHTOOL_FEC_RS, ETHTOOL_FEC_RS | ETHTOOL_FEC_AUTO, 0};
	std::vector<struct ethtool_fecparam> fec_sets;
	/* Lanes of each group the driver reports (0: the total alone, which is 1000 + group). */
	int lanes = 0;
};
dd_drv dd;

// Keeps a copy of the request, which tests use both to count calls and to look at the bank,
// address and offset passed down.
int dd_by_page(struct net_device *, const struct ethtool_module_eeprom *p, struct netlink_ext_ack *)
{
	dd.pages.push_back(*p);
	// A pattern that depends on the place read, cut to a byte: page 3, offset 128 starts with 131,
	// and page 2, offset 255 starts with 1 (257 - 256). The whole length is filled even when the
	// result claims less.
	for (u32 i = 0; i < p->length; i++)
		p->data[i] = (u8)(p->page + p->offset + i);
	return dd.page_result == -1 ? (int)p->length : dd.page_result;
}
int dd_modinfo(struct net_device *, struct ethtool_modinfo *m)
{
	*m = dd.modinfo;
	return 0;
}
int dd_module_eeprom(struct net_device *, struct ethtool_eeprom *ee, u8 *data)
{
	dd.legacy.emplace_back(ee->offset, ee->len);
	// A constant unlike the paged pattern, so the data in a reply tells which of the two reads
	// produced it.
	memset(data, 0x33, ee->len);
	return 0;
}
int dd_get_power(struct net_device *, struct ethtool_module_power_mode_params *p, struct netlink_ext_ack *)
{
	dd.power_gets++;
	*p = dd.power;
	return 0;
}
int dd_set_power(struct net_device *, const struct ethtool_module_power_mode_params *p, struct netlink_ext_ack *)
{
	dd.power_sets++;
	// Storing the policy makes a later request for the same one count as no change.
	dd.power.policy = p->policy;
	return 0;
}
int dd_get_fec(struct net_device *, struct ethtool_fecparam *f)
{
	*f = dd.fec;
	return 0;
}
int dd_set_fec(struct net_device *, struct ethtool_fecparam *f)
{
	// Records the request but leaves dd.fec alone, so the cases of a test all start from the same
	// current state.
	dd.fec_sets.push_back(*f);
	return 0;
}
void dd_fec_stats(struct net_device *, struct ethtool_fec_stats *s)
{
	// The order fixes the expected numbers: group 0 is the corrected blocks, 1 the uncorrectable
	// ones, 2 the corrected bits.
	struct ethtool_fec_stat *groups[] = {&s->corrected_blocks, &s->uncorrectable_blocks, &s->corrected_bits};
	for (int g = 0; g < 3; g++) {
		if (!dd.lanes)
			groups[g]->total = 1000 + (u64)g;
		// Lane l of group g gets 10 * (g + 1) + l: with two lanes, the corrected bits are 30 and
		// 31. The totals are then left as the caller set them.
		for (int l = 0; l < dd.lanes; l++)
			groups[g]->lanes[l] = 10 * (u64)(g + 1) + (u64)l;
	}
}

// Builds a handler table. The legacy module reads and the FEC slots are in both tables below; the
// paged read and the pair of power slots can be left out.
struct ethtool_ops dd_ops(bool paged, bool power)
{
	struct ethtool_ops ops = {};
	if (paged)
		ops.get_module_eeprom_by_page = dd_by_page;
	ops.get_module_info = dd_modinfo;
	ops.get_module_eeprom = dd_module_eeprom;
	if (power) {
		ops.get_module_power_mode = dd_get_power;
		ops.set_module_power_mode = dd_set_power;
	}
	ops.get_fecparam = dd_get_fec;
	ops.set_fecparam = dd_set_fec;
	ops.get_fec_stats = dd_fec_stats;
	return ops;
}
const struct ethtool_ops dd_paged_ops = dd_ops(true, true);
const struct ethtool_ops dd_legacy_ops = dd_ops(false, false);

std::string u8_attr(u16 type, u8 v) { return nl_attr(type, std::string(1, (char)v)); }
std::string u32_attr(u16 type, u32 v) { return nl_attr(type, nl_u32(v)); }

/* A module EEPROM request's attributes. */
std::string page_req(u32 offset, u32 length, u8 page, u8 addr = 0x50)
{
	// Holds the four attributes a request must have. The bank is not among them; a test that needs
	// it appends its own.
	return u32_attr(ETHTOOL_A_MODULE_EEPROM_OFFSET, offset) + u32_attr(ETHTOOL_A_MODULE_EEPROM_LENGTH, length) +
	       u8_attr(ETHTOOL_A_MODULE_EEPROM_PAGE, page) + u8_attr(ETHTOOL_A_MODULE_EEPROM_I2C_ADDRESS, addr);
}

/* A compact bit set of the link modes listed, without a mask. */
std::string modes_attr(u16 type, std::initializer_list<int> bits)
{
	// The value is sent as four whole words, to match the length that the link-mode count asks
	// for. Bit 5 lands in word 0, bit 40 would be bit 8 of word 1.
	u32 words[4] = {};
	for (int b : bits)
		words[b / 32] |= 1u << (b % 32);
	return nest(type, nl_attr(ETHTOOL_A_BITSET_NOMASK, "") + u32_attr(ETHTOOL_A_BITSET_SIZE, ETH_LINK_MODE_COUNT) +
				  nl_attr(ETHTOOL_A_BITSET_VALUE, std::string((const char *)words, 16)));
}

// Gives each test a device with the paged handlers, a socket for requests and a second one that
// hears notifications.
class ethnl_devdata : public ethnl_test {
protected:
	void SetUp() override
	{
		ethnl_test::SetUp();
		// Must come before any request, since dd is a global that still holds the previous test's
		// records.
		dd = dd_drv();
		d = dev();
		d->ethtool_handlers = &dd_paged_ops;
		s = sock();
		mon = sock(true);
		warnings = ktest_warning_count();
	}
	void TearDown() override
	{
		// Some tests point a device at a handler table or tunnel record that is a local variable.
		// Those pointers are replaced here, before the base class's teardown runs.
		for (auto *x : devs) {
			x->ethtool_handlers = &ethnl_drv_ops;
			x->udp_tunnel_info = nullptr;
		}
		// No reply outgrew its estimate.
		EXPECT_EQ(ktest_warning_count(), warnings);
		ethnl_test::TearDown();
	}
	ethnl_answer get(u8 cmd, const std::string &more = "", u32 flags = ~0u)
	{
		return ask(s, cmd, ethnl_header(d->ifindex, nullptr, flags) + more, 0);
	}
	ethnl_answer set(u8 cmd, const std::string &attrs) { return ask(s, cmd, ethnl_header(d->ifindex) + attrs); }
	// Expects a single message and returns its attributes. When none came it returns an empty map,
	// so the lookups that follow fail as comparisons instead of reading past the vector.
	static std::map<int, std::string> only(const ethnl_answer &a)
	{
		EXPECT_EQ(a.msgs.size(), 1u);
		return a.msgs.empty() ? std::map<int, std::string>() : ethnl_attrs(a.msgs[0]);
	}
	// Returns the commands of the notifications waiting on the monitor socket, in the order they
	// arrived.
	std::vector<int> ntfs()
	{
		std::vector<int> v;
		for (auto &m : read_all(mon).msgs)
			v.push_back(ethnl_cmd(m));
		return v;
	}
	struct net_device *d = nullptr;
	struct socket *s = nullptr, *mon = nullptr;
	unsigned int warnings = 0;
};

/* ---- Module EEPROM ---- */

TEST_F(ethnl_devdata, module_pages_are_checked_before_the_device_is_asked)
{
	// A page is 256 bytes in halves of 128, and a read must stay inside one half. 127+1 ends
	// exactly at 128 and passes, 127+2 reaches 129 and crosses, and 129+128 reaches 257, past the
	// page. The lower half can be read through page 0 alone.
	struct {
		u32 offset, length;
		u8 page;
		const char *msg; /* null: accepted */
	} cases[] = {
		{0, 128, 0, nullptr},
		{100, 40, 0, "reading cross half page boundary is illegal"},
		{127, 1, 0, nullptr},
		{127, 2, 0, "reading cross half page boundary is illegal"},
		{128, 128, 3, nullptr},
		{0, 16, 3, "reading from lower half page is allowed for page 0 only"},
		{127, 1, 1, "reading from lower half page is allowed for page 0 only"},
		{129, 128, 0, "reading cross page boundary is illegal"},
		{255, 1, 2, nullptr},
	};
	// Counts the accepted requests. Comparing it with the driver's record after each case shows
	// that a refused request did not reach the device.
	size_t calls = 0;
	for (auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.offset << "+" << c.length << " page " << (int)c.page);
		auto a = get(ETHNL_REQ_MODULE_EEPROM_GET, page_req(c.offset, c.length, c.page));
		if (!c.msg) {
			auto r = only(a);
			ASSERT_EQ(r[ETHTOOL_A_MODULE_EEPROM_DATA].size(), c.length);
			EXPECT_EQ((u8)r[ETHTOOL_A_MODULE_EEPROM_DATA][0], (u8)(c.page + c.offset));
			calls++;
		} else {
			EXPECT_EQ(a.err, -EINVAL);
			EXPECT_EQ(a.ext_msg, c.msg);
		}
		EXPECT_EQ(dd.pages.size(), calls);
	}
	// Each of the four required attributes; the policy's limits.
	EXPECT_EQ(get(ETHNL_REQ_MODULE_EEPROM_GET, u32_attr(ETHTOOL_A_MODULE_EEPROM_OFFSET, 0) +
							u32_attr(ETHTOOL_A_MODULE_EEPROM_LENGTH, 1) +
							u8_attr(ETHTOOL_A_MODULE_EEPROM_PAGE, 0))
			  .err,
		  -EINVAL);
	// Lengths of 129 and 0, an offset of 256 and an address of 128 are outside the attribute
	// limits and give -ERANGE, unlike the -EINVAL of the boundary checks above.
	EXPECT_EQ(get(ETHNL_REQ_MODULE_EEPROM_GET, page_req(0, 129, 0)).err, -ERANGE);
	EXPECT_EQ(get(ETHNL_REQ_MODULE_EEPROM_GET, page_req(0, 0, 0)).err, -ERANGE);
	EXPECT_EQ(get(ETHNL_REQ_MODULE_EEPROM_GET, page_req(256, 1, 1)).err, -ERANGE);
	EXPECT_EQ(get(ETHNL_REQ_MODULE_EEPROM_GET, page_req(0, 1, 0, 128)).err, -ERANGE);
	EXPECT_EQ(dd.pages.size(), calls);
}

TEST_F(ethnl_devdata, a_paged_read_carries_bank_and_address_and_a_short_read_is_the_reply)
{
	// The driver returns 5 of the 64 bytes asked for, and the reply must carry those 5.
	dd.page_result = 5;
	auto r = only(get(ETHNL_REQ_MODULE_EEPROM_GET,
			  page_req(128, 64, 2, 0x51) + u8_attr(ETHTOOL_A_MODULE_EEPROM_BANK, 1)));
	ASSERT_EQ(dd.pages.size(), 1u);
	EXPECT_EQ(dd.pages[0].bank, 1u);
	EXPECT_EQ(dd.pages[0].i2c_address, 0x51u);
	EXPECT_EQ(dd.pages[0].offset, 128u);
	EXPECT_EQ(r[ETHTOOL_A_MODULE_EEPROM_DATA].size(), 5u);

	dd.page_result = -EIO;
	EXPECT_EQ(get(ETHNL_REQ_MODULE_EEPROM_GET, page_req(0, 8, 0)).err, -EIO);
	// dd_paged_ops has the legacy reads as well, so this shows that a failing paged read is not
	// retried through them.
	EXPECT_TRUE(dd.legacy.empty());
}

TEST_F(ethnl_devdata, without_a_paged_read_the_legacy_read_takes_the_flat_offset)
{
	d->ethtool_handlers = &dd_legacy_ops;
	// Two cases read 16 bytes at flat offset 512, which ends at 528 and would not fit the default
	// length of 512.
	dd.modinfo.eeprom_len = 640;
	struct {
		u32 type, offset;
		u8 page, addr;
		// For the SFF-8472 type, address 0x51 adds 256 to the offset; for SFF-8636 it adds
		// nothing. An upper page adds 128 per page number: page 1 at offset 128 and address 0x51
		// gives 128 + 128 + 256 = 512.
		u32 flat;
	} cases[] = {
		{ETH_MODULE_SFF_8472, 0, 0, 0x51, 256},
		{ETH_MODULE_SFF_8472, 10, 0, 0x50, 10},
		{ETH_MODULE_SFF_8636, 128, 3, 0x51, 128 + 3 * 128},
		{ETH_MODULE_SFF_8472, 128, 1, 0x51, 128 + 128 + 256},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.flat);
		dd.legacy.clear();
		dd.modinfo.type = c.type;
		auto r = only(get(ETHNL_REQ_MODULE_EEPROM_GET, page_req(c.offset, 16, c.page, c.addr)));
		EXPECT_EQ(dd.legacy, (std::vector<std::pair<u32, u32>>{{c.flat, 16}}));
		EXPECT_EQ(r[ETHTOOL_A_MODULE_EEPROM_DATA], std::string(16, '\x33'));
	}
	// A flat offset past the EEPROM, and a driver with no reads at all.
	dd.modinfo.eeprom_len = 256;
	dd.modinfo.type = ETH_MODULE_SFF_8472;
	dd.legacy.clear();
	// Address 0x51 moves offset 0 to 256, which is already the end of a 256-byte EEPROM, so the
	// request is refused before the driver is called.
	EXPECT_EQ(get(ETHNL_REQ_MODULE_EEPROM_GET, page_req(0, 16, 0, 0x51)).err, -EINVAL);
	EXPECT_TRUE(dd.legacy.empty());
	d->ethtool_handlers = &ethnl_drv_ops;
	EXPECT_EQ(get(ETHNL_REQ_MODULE_EEPROM_GET, page_req(0, 16, 0)).err, -EOPNOTSUPP);
}

/* ---- Module power mode ---- */

TEST_F(ethnl_devdata, the_power_policy_is_reported_and_changed_only_when_it_differs)
{
	auto r = only(get(ETHNL_REQ_MODULE_GET));
	EXPECT_EQ(r[ETHTOOL_A_MODULE_POWER_MODE_POLICY], std::string(1, ETHTOOL_MODULE_POWER_MODE_POLICY_HIGH));
	EXPECT_EQ(r[ETHTOOL_A_MODULE_POWER_MODE], std::string(1, ETHTOOL_MODULE_POWER_MODE_HIGH));

	// Policy 1 is the one in force, so the request succeeds without a driver call; policy 2
	// differs and goes through.
	EXPECT_EQ(set(ETHNL_REQ_MODULE_SET, u8_attr(ETHTOOL_A_MODULE_POWER_MODE_POLICY, 1)).err, 0);
	EXPECT_EQ(dd.power_sets, 0);
	EXPECT_EQ(set(ETHNL_REQ_MODULE_SET, u8_attr(ETHTOOL_A_MODULE_POWER_MODE_POLICY, 2)).err, 0);
	EXPECT_EQ(dd.power_sets, 1);
	EXPECT_EQ(dd.power.policy, 2u);
	// One notification for the one real change: the request that changed nothing sent none.
	EXPECT_EQ(ntfs(), std::vector<int>({ETHNL_KMSG_MODULE_NTF}));
	EXPECT_EQ(set(ETHNL_REQ_MODULE_SET, u8_attr(ETHTOOL_A_MODULE_POWER_MODE_POLICY, 3)).err, -ERANGE);
	// No policy: nothing to do.
	EXPECT_EQ(set(ETHNL_REQ_MODULE_SET, "").err, 0);

	// Without both slots: refused; the get reports nothing.
	d->ethtool_handlers = &dd_legacy_ops;
	auto a = set(ETHNL_REQ_MODULE_SET, u8_attr(ETHTOOL_A_MODULE_POWER_MODE_POLICY, 1));
	EXPECT_EQ(a.err, -EOPNOTSUPP);
	EXPECT_EQ(a.ext_msg, "Setting power mode policy is not supported by this device");
	// The get still answers with one message; the policy attribute is just left out of it.
	EXPECT_TRUE(only(get(ETHNL_REQ_MODULE_GET)).count(ETHTOOL_A_MODULE_POWER_MODE_POLICY) == 0);
	// Still the single call from above: the out-of-range, empty and unsupported requests did not
	// get to the driver.
	EXPECT_EQ(dd.power_sets, 1);
}

/* ---- Tunnel information ---- */

const struct udp_tunnel_nic_info static_vxlan = {UDP_TUNNEL_NIC_INFO_STATIC_IANA_VXLAN, {}};
// Each table is a number of entries and a mask of tunnel types: {4, 0x3} has 4 entries and takes
// types 0 and 1.
const struct udp_tunnel_nic_info four_tables = {0, {{4, 0x3}, {2, 0x4}, {1, 0x1}, {8, 0x7}}};

TEST_F(ethnl_devdata, a_static_vxlan_device_reports_one_table_with_the_iana_port)
{
	d->udp_tunnel_info = &static_vxlan;
	// static_vxlan lists no tables of its own, so the one table in the reply comes from its flag.
	auto r = only(get(ETHNL_REQ_TUNNEL_INFO_GET));
	auto ports = nl_attr_map(r[ETHTOOL_A_TUNNEL_INFO_UDP_PORTS]);
	ASSERT_EQ(ports.size(), 1u);
	auto table = nl_attr_map(ports[ETHTOOL_A_TUNNEL_UDP_TABLE]);
	EXPECT_EQ(nl_get_u32(table[ETHTOOL_A_TUNNEL_UDP_TABLE_SIZE]), 1u);
	auto types = nl_attr_map(table[ETHTOOL_A_TUNNEL_UDP_TABLE_TYPES]);
	EXPECT_TRUE(types.count(ETHTOOL_A_BITSET_NOMASK));
	// The types are a list over 3 bits with no entries: the fixed table takes no further tunnel
	// types.
	EXPECT_EQ(nl_get_u32(types[ETHTOOL_A_BITSET_SIZE]), 3u);
	EXPECT_EQ(nl_attr_map(types[ETHTOOL_A_BITSET_BITS]).size(), 0u);
	auto entry = nl_attr_map(table[ETHTOOL_A_TUNNEL_UDP_TABLE_ENTRY]);
	// 0x12b5 is 4789, the IANA port for VXLAN, in network byte order.
	EXPECT_EQ(entry[ETHTOOL_A_TUNNEL_UDP_ENTRY_PORT], std::string("\x12\xb5", 2));
	EXPECT_EQ(nl_get_u32(entry[ETHTOOL_A_TUNNEL_UDP_ENTRY_TYPE]), 0u);

	// Tables end at the first empty one; a device without a record is refused with a message.
	const struct udp_tunnel_nic_info two = {0, {{4, 0x3}, {0, 0x1}, {2, 0x4}}};
	// The second table has 0 entries, so the third is not reported although it has 2.
	d->udp_tunnel_info = &two;
	r = only(get(ETHNL_REQ_TUNNEL_INFO_GET, "", ETHTOOL_FLAG_COMPACT_BITSETS));
	auto ports_blob = r[ETHTOOL_A_TUNNEL_INFO_UDP_PORTS];
	int tables = 0;
	// The tables share one attribute type, and a map keyed by type would fold them into one, so
	// they are counted by walking the bytes. The first two bytes of an attribute hold its length
	// with the header; the next one starts at that length rounded up.
	for (size_t at = 0; at + 4 <= ports_blob.size(); tables++) {
		u16 len;
		memcpy(&len, ports_blob.data() + at, 2);
		at += NLA_ALIGN(len);
	}
	EXPECT_EQ(tables, 1);
	d->udp_tunnel_info = nullptr;
	auto a = get(ETHNL_REQ_TUNNEL_INFO_GET);
	EXPECT_EQ(a.err, -EOPNOTSUPP);
	EXPECT_EQ(a.ext_msg, "device does not report tunnel offload info");
	EXPECT_EQ(ask(s, ETHNL_REQ_TUNNEL_INFO_GET, "", 0).err, -EINVAL);
}

TEST_F(ethnl_devdata, a_tunnel_dump_skips_devices_without_tables_and_resumes_where_a_message_did_not_fit)
{
	// A dump needs no header, and with no device having tables it ends well and without messages.
	auto a = ask(s, ETHNL_REQ_TUNNEL_INFO_GET, "", NLM_F_DUMP_REQ);
	EXPECT_EQ(a.err, 0);
	EXPECT_TRUE(a.msgs.empty());

	// Enough devices with four verbose tables to need a second buffer; lo and d have none.
	std::vector<u32> want;
	for (int i = 0; i < 16; i++) {
		struct net_device *x = dev();
		x->udp_tunnel_info = &four_tables;
		want.push_back((u32)x->ifindex);
	}
	// The header names d, which has no tables, yet all 16 devices are expected: the named device
	// does not narrow the dump.
	a = ask(sock(), ETHNL_REQ_TUNNEL_INFO_GET, ethnl_header(d->ifindex), NLM_F_DUMP_REQ);
	EXPECT_EQ(a.err, 0);
	std::vector<u32> listed;
	for (auto &m : a.msgs)
		listed.push_back(nl_get_u32(nl_attr_map(ethnl_attrs(m)[1])[ETHTOOL_A_HEADER_DEV_INDEX]));
	// Equal in order and number, so no device was lost or repeated where one buffer ended and the
	// next began.
	EXPECT_EQ(listed, want);
	EXPECT_GE(a.buffers, 2);
}

/* ---- FEC ---- */

TEST_F(ethnl_devdata, fec_reports_modes_automatic_and_the_active_mode)
{
	auto r = only(get(ETHNL_REQ_FEC_GET, "", ETHTOOL_FLAG_COMPACT_BITSETS));
	auto modes = nl_attr_map(r[ETHTOOL_A_FEC_MODES]);
	u32 words[4] = {};
	// Copies no more than was received; words that did not arrive stay 0.
	memcpy(words, modes[ETHTOOL_A_BITSET_VALUE].data(), std::min<size_t>(16, modes[ETHTOOL_A_BITSET_VALUE].size()));
	// The automatic setting is not among the modes: it has its own attribute, and the RS bit is
	// the sole one in this word.
	EXPECT_EQ(words[1], 1u << (ETH_LINK_MODE_RS - 32));
	EXPECT_EQ(r[ETHTOOL_A_FEC_AUTO], std::string(1, 1));
	EXPECT_EQ(nl_get_u32(r[ETHTOOL_A_FEC_ACTIVE]), (u32)ETH_LINK_MODE_RS);
	// Counters come on request, and this get did not carry ETHTOOL_FLAG_STATS.
	EXPECT_FALSE(r.count(ETHTOOL_A_FEC_STATS));

	// Only the automatic bit active: no active mode.
	dd.fec.active_fec = ETHTOOL_FEC_AUTO;
	EXPECT_FALSE(only(get(ETHNL_REQ_FEC_GET)).count(ETHTOOL_A_FEC_ACTIVE));
}

TEST_F(ethnl_devdata, fec_counters_give_a_total_alone_or_the_lanes_after_their_sum)
{
	// With lanes, the sum comes first: two lanes of corrected blocks give 10 + 11 = 21, then 10
	// and 11. With eight lanes the sum is 8 * 10 plus 0 + 1 + ... + 7 = 28. Without lanes the
	// driver's own total stands alone.
	struct {
		int lanes;
		std::vector<u64> corrected, bits;
	} cases[] = {
		{0, {1000}, {1002}},
		{2, {21, 10, 11}, {61, 30, 31}},
		{8, {10 * 8 + 28, 10, 11, 12, 13, 14, 15, 16, 17}, {30 * 8 + 28, 30, 31, 32, 33, 34, 35, 36, 37}},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.lanes);
		dd.lanes = c.lanes;
		auto r = only(get(ETHNL_REQ_FEC_GET, "", ETHTOOL_FLAG_STATS));
		auto st = nl_attr_map(r[ETHTOOL_A_FEC_STATS]);
		// The payload is a plain array of 64-bit counters; it is copied out because a string's
		// bytes need not be aligned for u64.
		auto values = [&](int t) {
			std::vector<u64> v(st[t].size() / 8);
			memcpy(v.data(), st[t].data(), v.size() * 8);
			return v;
		};
		EXPECT_EQ(values(ETHTOOL_A_FEC_STAT_CORRECTED), c.corrected);
		EXPECT_EQ(values(ETHTOOL_A_FEC_STAT_CORR_BITS), c.bits);
		EXPECT_EQ(values(ETHTOOL_A_FEC_STAT_UNCORR).size(), c.corrected.size());
	}

	// A driver without counters is not asked for them: the nest comes back empty.
	struct ethtool_ops no_stats = dd_paged_ops;
	no_stats.get_fec_stats = nullptr;
	d->ethtool_handlers = &no_stats;
	auto r = only(get(ETHNL_REQ_FEC_GET, "", ETHTOOL_FLAG_STATS));
	ASSERT_TRUE(r.count(ETHTOOL_A_FEC_STATS));
	auto st = nl_attr_map(r[ETHTOOL_A_FEC_STATS]);
	for (int t : {ETHTOOL_A_FEC_STAT_CORRECTED, ETHTOOL_A_FEC_STAT_UNCORR, ETHTOOL_A_FEC_STAT_CORR_BITS})
		EXPECT_EQ(st[t].size(), 0u) << t;
}

TEST_F(ethnl_devdata, a_fec_set_takes_only_fec_modes_and_needs_one)
{
	// The driver's current state is RS with automatic. BASER with LLRS says nothing of automatic,
	// so that setting is kept and AUTO is sent along. None with automatic off sends OFF alone. RS
	// with automatic on equals the current state, so it succeeds with nothing sent. Link mode 5 is
	// not a FEC mode, and an empty list with automatic off leaves nothing to set.
	struct {
		std::string attrs;
		int err;
		const char *msg;
		u32 sent; /* 0: nothing sent */
	} cases[] = {
		{modes_attr(ETHTOOL_A_FEC_MODES, {ETH_LINK_MODE_None}) + u8_attr(ETHTOOL_A_FEC_AUTO, 0), 0, "",
		 ETHTOOL_FEC_OFF},
		{modes_attr(ETHTOOL_A_FEC_MODES, {ETH_LINK_MODE_BASER, ETH_LINK_MODE_LLRS}), 0, "",
		 ETHTOOL_FEC_AUTO | ETHTOOL_FEC_BASER | ETHTOOL_FEC_LLRS},
		{modes_attr(ETHTOOL_A_FEC_MODES, {}) + u8_attr(ETHTOOL_A_FEC_AUTO, 0), -EINVAL, "no FEC modes set", 0},
		{modes_attr(ETHTOOL_A_FEC_MODES, {5}), -EINVAL, "invalid FEC modes requested", 0},
		{modes_attr(ETHTOOL_A_FEC_MODES, {ETH_LINK_MODE_RS}) + u8_attr(ETHTOOL_A_FEC_AUTO, 1), 0, "", 0},
		{u8_attr(ETHTOOL_A_FEC_AUTO, 2), -ERANGE, nullptr, 0},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.sent);
		dd.fec_sets.clear();
		auto a = set(ETHNL_REQ_FEC_SET, c.attrs);
		EXPECT_EQ(a.err, c.err);
		if (c.msg)
			EXPECT_EQ(a.ext_msg, c.msg);
		// Stops the test on a wrong count, since the lines below read the first element.
		ASSERT_EQ(dd.fec_sets.size(), c.sent ? 1u : 0u);
		if (c.sent) {
			EXPECT_EQ(dd.fec_sets[0].fec, c.sent);
			// The active mode is something the driver reports, so it goes down as 0 in a set.
			EXPECT_EQ(dd.fec_sets[0].active_fec, 0u);
		}
	}
	// Two of the six requests reached the driver, and just those two were announced.
	EXPECT_EQ(ntfs(), std::vector<int>({ETHNL_KMSG_FEC_NTF, ETHNL_KMSG_FEC_NTF}));
	d->ethtool_handlers = &ethnl_drv_ops;
	EXPECT_EQ(set(ETHNL_REQ_FEC_SET, u8_attr(ETHTOOL_A_FEC_AUTO, 0)).err, -EOPNOTSUPP);
}

} // namespace
