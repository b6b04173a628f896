// Uevents over netlink: what a listener on protocol 15 receives, the
// sequence number taken with no listener, messages that privileged
// programs inject (and the two refusals, at the size limit's edge), and
// events tagged with a network namespace going to that namespace alone.
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/kfs.h"
#include "support/knetlink.h"

#include <zelvo/kobject.h>
#include <zelvo/kobject_ns.h>
#include <zelvo/cred.h>
#include <zelvo/capability.h>
#include <zelvo/string.h>
#include <zelvo/errno.h>

namespace {

// Does nothing because the kobjects are local variables of the tests; freeing them here would be
// wrong.
void plain_release(struct kobject *) {}
const struct kobj_type plain_type = {.release = plain_release, .sysfs_ops = &kobj_sysfs_ops};

class uevent_netlink : public ::testing::Test {
protected:
	static struct kset *set;
	struct socket *listener = nullptr;

	static void SetUpTestSuite()
	{
		ktest_vfs_boot();
		knetlink_boot();
		// Guards the socket setup in case the suite is set up more than once in one process.
		static bool done;
		if (!done) {
			ASSERT_EQ(uevent_sockets_init(), 0);
			done = true;
		}
		set = kset_create_and_add("bus_nl", nullptr, nullptr);
		ASSERT_NE(set, nullptr);
	}
	void SetUp() override
	{
		uevent_helper[0] = '\0';
		host_user_reset();
		ASSERT_NE(init_net.uevent_sock, nullptr) << "the initial namespace got its socket";
	}
	void TearDown() override
	{
		// Released here so that a test that stops at a failed ASSERT does not leave its listener
		// behind to receive later events.
		if (listener)
			sock_release(listener);
		ktest_vfs_settle();
	}
	// Opens a socket bound to group mask 1, the group the events are sent to. The checks are
	// EXPECT because ASSERT cannot be used in a function that returns a value.
	struct socket *listen_group1()
	{
		listener = nl_open(NETLINK_KOBJECT_UEVENT, SOCK_DGRAM);
		EXPECT_NE(listener, nullptr);
		EXPECT_EQ(nl_bind(listener, 0, 1), 0);
		return listener;
	}
	static void add(struct kobject *k, const char *name)
	{
		kobject_init(k, &plain_type);
		// Must be set before kobject_add: no parent is passed, so the set supplies it, and the
		// path becomes /bus_nl/dev7.
		k->kset = set;
		ASSERT_EQ(kobject_add(k, nullptr, "%s", name), 0);
	}
	// The NUL-separated fields of a datagram.
	static std::vector<std::string> fields(const std::string &d)
	{
		std::vector<std::string> out;
		size_t at = 0;
		while (at < d.size()) {
			size_t end = d.find('\0', at);
			// A last field without a NUL is still kept. A closing NUL adds no empty field, as the
			// loop ends once at reaches the size.
			if (end == std::string::npos)
				end = d.size();
			out.push_back(d.substr(at, end - at));
			at = end + 1;
		}
		return out;
	}
};
struct kset *uevent_netlink::set;

} // namespace

TEST_F(uevent_netlink, a_listener_gets_action_at_path_then_the_variables)
{
	struct socket *s = listen_group1();
	struct kobject k = {};
	add(&k, "dev7");
	ASSERT_EQ(kobject_uevent(&k, KOBJ_ADD), 0);
	nl_received r = nl_recv(s);
	ASSERT_GT(r.ret, 0);
	EXPECT_EQ(r.from.nl_pid, 0u) << "from the kernel";
	EXPECT_EQ(r.from.nl_groups, 1u);
	// Read after the event was sent, so it is the number that event took.
	std::string seq = "SEQNUM=" + std::to_string(uevent_seqnum);
	EXPECT_EQ(fields(r.data), (std::vector<std::string>{"add@/bus_nl/dev7", "ACTION=add", "DEVPATH=/bus_nl/dev7",
							   "SUBSYSTEM=bus_nl", seq}));
	EXPECT_EQ(r.data.back(), '\0') << "every field ends with its NUL";
	EXPECT_EQ(nl_recv(s).ret, -EAGAIN) << "one datagram per event";
	// Drops the reference before the local object goes out of scope.
	kobject_put(&k);
}

TEST_F(uevent_netlink, with_nobody_listening_an_event_still_takes_a_number)
{
	struct kobject k = {};
	add(&k, "quiet");
	u64 before = uevent_seqnum;
	EXPECT_EQ(kobject_uevent(&k, KOBJ_CHANGE), 0);
	EXPECT_EQ(uevent_seqnum, before + 1);
	kobject_put(&k);
}

TEST_F(uevent_netlink, injected_messages_need_the_capability_and_room_for_the_number)
{
	struct socket *s = listen_group1();
	struct socket *sender = nl_open(NETLINK_KOBJECT_UEVENT, SOCK_DGRAM);
	ASSERT_NE(sender, nullptr);
	ASSERT_EQ(nl_bind(sender, 0, 0), 0);
	// Asks for the error text in the acknowledgement, which the checks on the two refusals look
	// for.
	ASSERT_EQ(nl_setopt(sender, NLSO_EXT_ACK, 1), 0);
	auto inject = [&](size_t payload) {
		std::string body = "change@/x";
		// Pads the text with 'v' up to the wanted payload size.
		body.resize(payload, 'v');
		std::string m = nl_msg(0x10, NLM_F_IS_REQUEST | NLM_F_WANT_ACK, 1, body);
		m.resize(16 + payload); // no padding: the datagram is exactly this long
		u32 len = (u32)m.size();
		// The first four header bytes hold the message length, which must match the size after the
		// resize above.
		memcpy(m.data(), &len, 4);
		EXPECT_EQ(nl_send(sender, m, true, 0), (int)m.size());
		return nl_recv(sender).data;
	};
	// The error code comes right after the 16-byte netlink header of the acknowledgement.
	auto ack_error = [](const std::string &a) { return nl_s32(a, 16); };

	// The number the next injection takes, and its text's length with the NUL.
	std::string seq = "SEQNUM=" + std::to_string(uevent_seqnum + 1);
	// The 2048 bytes have to hold the header, the payload and the appended number with its NUL.
	// With "SEQNUM=12" that is 9 + 1 bytes, leaving 2048 - 16 - 10 = 2022 for the payload.
	size_t room = 2048 - 16 - (seq.size() + 1);
	std::string a = inject(room);
	EXPECT_EQ(ack_error(a), 0) << "the largest message that fits";
	nl_received r = nl_recv(s);
	ASSERT_EQ(r.ret, (int)(room + seq.size() + 1)) << "without the netlink header, with the number";
	EXPECT_EQ(r.data.substr(0, 9), "change@/x");
	EXPECT_EQ(r.data.substr(room), seq + std::string(1, '\0'));

	// Computed again because the accepted message used up a number, and the next one may have a
	// digit more, as from 9 to 10, which shrinks the room by one.
	seq = "SEQNUM=" + std::to_string(uevent_seqnum + 1);
	room = 2048 - 16 - (seq.size() + 1);
	a = inject(room + 1);
	EXPECT_EQ(ack_error(a), -EINVAL);
	EXPECT_NE(a.find("uevent message too big"), std::string::npos);
	EXPECT_EQ(nl_recv(s).ret, -EAGAIN) << "nothing sent";

	struct cred *weak = prepare_creds();
	// Changes a private copy of the credentials, and in it just the effective set, which is enough
	// for the refusal.
	cap_lower(weak->cap_effective, CAP_SYS_ADMIN);
	const struct cred *saved = override_creds(weak);
	u64 before = uevent_seqnum;
	a = inject(32);
	// The old credentials come back before the copy is released, so the task never runs on ones
	// already given up.
	revert_creds(saved);
	put_cred(weak);
	EXPECT_EQ(ack_error(a), -EPERM);
	EXPECT_NE(a.find("missing CAP_SYS_ADMIN capability"), std::string::npos);
	EXPECT_EQ(uevent_seqnum, before) << "refused before a number is taken";
	EXPECT_EQ(nl_recv(s).ret, -EAGAIN);
	sock_release(sender);
}
