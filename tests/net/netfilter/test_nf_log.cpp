// Packet loggers: the registry's conflicts, the namespace's choice as
// /proc/net/netfilter/nf_log and net.netfilter.nf_log show and set it,
// logging through the choice, and the line buffer's limit.
#include "nf_env.h"
#include <net/nf_log.h>
#include <zelvo/sprintf.h>

namespace {

// The fake loggers append what they are handed to one global list, so a test can tell which of
// them got a packet and with what prefix. Three of them share log_a and record themselves as
// "alog"; only the NF_LOG_TYPE_FORWARD one records "clog". A logger has to be registered for a
// family before a namespace can choose it, and the tests read that choice back through proc files
// or nf_loggers. Registry and choices outlive a test, so TearDown undoes both.
struct logged {
	std::string logger, prefix;
	u8 pf;
	unsigned int hooknum;
};
std::vector<logged> lines;

void log_a(struct net_namespace *, u8 pf, unsigned int hooknum, const struct sk_buff *, const struct net_device *,
	   const struct net_device *, const struct nf_loginfo *, const char *prefix)
{
	// The prefix is copied into a string, so the record does not depend on how long the caller's
	// text lives.
	lines.push_back({"alog", prefix, pf, hooknum});
}
void log_c(struct net_namespace *, u8 pf, unsigned int hooknum, const struct sk_buff *, const struct net_device *,
	   const struct net_device *, const struct nf_loginfo *, const char *prefix)
{
	lines.push_back({"clog", prefix, pf, hooknum});
}

// a and b have the same type and so compete for one place in a family, while c takes the other
// type's place. The one named "every" is for registering under family 0.
struct nf_logger a = {"alog", NF_LOG_TYPE_PRINT, log_a, nullptr};
struct nf_logger b = {"blog", NF_LOG_TYPE_PRINT, log_a, nullptr};
struct nf_logger c = {"clog", NF_LOG_TYPE_FORWARD, log_c, nullptr};
struct nf_logger all = {"every", NF_LOG_TYPE_PRINT, log_a, nullptr};

// Both ends are included: none_lines(0, 1) gives " 0 NONE ()" and " 1 NONE ()", each with its
// newline. The width of 2 lines up family 10 with the rest.
std::string none_lines(int from, int to)
{
	std::string s;
	char line[32];
	for (int i = from; i <= to; i++) {
		snprintf(line, sizeof(line), "%2d NONE ()\n", i);
		s += line;
	}
	return s;
}

class nf_log : public nf_proc_test {
protected:
	void SetUp() override
	{
		nf_proc_test::SetUp();
		lines.clear();
	}
	void TearDown() override
	{
		// All four are unregistered whatever the test did, so nf_log_unregister has to accept a
		// logger that was never registered.
		nf_log_unregister(&a);
		nf_log_unregister(&b);
		nf_log_unregister(&c);
		nf_log_unregister(&all);
		for (u8 pf = 0; pf < NFPROTO_NUMPROTO; pf++)
			nf_log_unbind_pf(&init_net, pf);
		nf_proc_test::TearDown();
	}
};

} // namespace

TEST_F(nf_log, one_logger_per_family_and_type)
{
	EXPECT_EQ(nf_log_register(NFPROTO_NUMPROTO, &a), -EINVAL);
	ASSERT_EQ(nf_log_register(NFPROTO_IPV4, &a), 0);
	EXPECT_EQ(nf_log_register(NFPROTO_IPV4, &b), -EEXIST);
	EXPECT_EQ(nf_log_register(NFPROTO_IPV4, &c), 0) << "the other type has its own place";
	// Family 0 takes every family at its type: one taken refuses all.
	EXPECT_EQ(nf_log_register(NFPROTO_UNSPEC, &all), -EEXIST);
	// This also shows that the refused registration for all families left nothing behind in ARP,
	// whose place was free.
	EXPECT_EQ(nf_log_bind_pf(&init_net, NFPROTO_ARP, &all), -ENOENT) << "registered nowhere";
	// The place taken at IPv4 is c's own, and that still counts as a conflict.
	EXPECT_EQ(nf_log_register(NFPROTO_UNSPEC, &c), -EEXIST);

	nf_log_unregister(&a);
	// Only the place of its own type has to be free in every family, so c staying at IPv4 does not
	// matter.
	ASSERT_EQ(nf_log_register(NFPROTO_UNSPEC, &all), 0);
	EXPECT_EQ(nf_log_bind_pf(&init_net, NFPROTO_ARP, &all), 0);
	EXPECT_EQ(nf_log_bind_pf(&init_net, NFPROTO_NUMPROTO, &all), -EINVAL);
	std::string want;
	// Family 2 gives " 2 NONE (every,clog)", with both types listed, and family 3 gives " 3 every
	// (every)" because ARP was bound above. The rest have no choice and one registered logger.
	for (int pf = 0; pf < NFPROTO_NUMPROTO; pf++) {
		char line[32];
		snprintf(line, sizeof(line), "%2d %s (every%s)\n", pf, pf == 3 ? "every" : "NONE", pf == 2 ? ",clog" : "");
		want += line;
	}
	EXPECT_EQ(read("net/netfilter/nf_log"), want);
}

TEST_F(nf_log, the_proc_file_lists_every_family)
{
	EXPECT_EQ(read("net/netfilter/nf_log"), none_lines(0, 10));
	ASSERT_EQ(nf_log_register(NFPROTO_IPV4, &a), 0);
	ASSERT_EQ(nf_log_register(NFPROTO_IPV4, &c), 0);
	ASSERT_EQ(nf_log_set(&init_net, NFPROTO_IPV4, &c), 0);
	// The name before the brackets is the choice. Inside them are the registered loggers in order
	// of type, so choosing clog does not move it to the front.
	EXPECT_EQ(read("net/netfilter/nf_log"), none_lines(0, 1) + " 2 clog (alog,clog)\n" + none_lines(3, 10));
	EXPECT_EQ(read("sys/net/netfilter/nf_log_all_netns"), "0\n");
}

TEST_F(nf_log, the_sysctl_names_the_choice)
{
	ASSERT_EQ(nf_log_register(NFPROTO_IPV4, &a), 0);
	EXPECT_EQ(read("sys/net/netfilter/nf_log/2"), "NONE\n");
	// A logger's name matches any text that begins with it, case aside.
	EXPECT_EQ(write("sys/net/netfilter/nf_log/2", "ALOG-and-more"), 13);
	// The write returned 13, the length of the whole text, but what is stored is the logger and
	// not the text, so its registered name comes back.
	EXPECT_EQ(read("sys/net/netfilter/nf_log/2"), "alog\n");
	EXPECT_EQ(write("sys/net/netfilter/nf_log/2", "nosuch"), -ENOENT);
	EXPECT_EQ(write("sys/net/netfilter/nf_log/3", "alog"), -ENOENT) << "alog serves IPv4 only";
	EXPECT_EQ(read("sys/net/netfilter/nf_log/2"), "alog\n") << "a refused write keeps the choice";
	EXPECT_EQ(write("sys/net/netfilter/nf_log/2", "NONE"), 4);
	EXPECT_EQ(read("sys/net/netfilter/nf_log/2"), "NONE\n");

	// Another namespace chooses for itself.
	ASSERT_EQ(nf_log_set(&init_net, NFPROTO_IPV4, &a), 0);
	struct net_namespace *other = copy_net_ns(DUP_NEWNET, &init_user_ns, &init_net);
	ASSERT_FALSE(IS_ERR(other));
	enter(other);
	EXPECT_EQ(read("sys/net/netfilter/nf_log/2"), "NONE\n");
	// Registration is shared between namespaces and the choice is not: alog is listed here,
	// although init_net's choice of it was not inherited.
	EXPECT_EQ(read("net/netfilter/nf_log"), none_lines(0, 1) + " 2 NONE (alog)\n" + none_lines(3, 10));
	EXPECT_EQ(write("sys/net/netfilter/nf_log/2", "alog"), 4);
	EXPECT_EQ(other->nf.nf_loggers[NFPROTO_IPV4], &a);
	// Go back to init_net first, so that the namespace being released is not the one the test is
	// in.
	enter(&init_net);
	net_release(other);
}

TEST_F(nf_log, packets_go_to_the_chosen_logger)
{
	ASSERT_EQ(nf_log_register(NFPROTO_IPV4, &a), 0);
	ASSERT_EQ(nf_log_register(NFPROTO_IPV4, &c), 0);
	// Two loggers are registered, but without a choice or log information the packet is logged
	// nowhere.
	nf_log_packet(&init_net, NFPROTO_IPV4, 1, nullptr, nullptr, nullptr, nullptr, "none chosen");
	EXPECT_TRUE(lines.empty());

	ASSERT_EQ(nf_log_set(&init_net, NFPROTO_IPV4, &a), 0);
	// The call returns 0 although it changes nothing, so a caller cannot tell from the result
	// whether its logger was installed.
	EXPECT_EQ(nf_log_set(&init_net, NFPROTO_IPV4, &c), 0);
	EXPECT_EQ(init_net.nf.nf_loggers[NFPROTO_IPV4], &a) << "a choice is never replaced";
	EXPECT_EQ(nf_log_set(&init_net, NFPROTO_UNSPEC, &a), -EOPNOTSUPP);

	nf_log_packet(&init_net, NFPROTO_IPV4, 1, nullptr, nullptr, nullptr, nullptr, "rule %d: ", 7);
	struct nf_loginfo ulog = {NF_LOG_TYPE_FORWARD};
	// The type in ulog picks c from the registry, past the namespace's choice of a. Of the 200
	// characters 127 arrive, which with the ending zero fill 128 bytes.
	nf_log_packet(&init_net, NFPROTO_IPV4, 3, nullptr, nullptr, nullptr, &ulog, "%s", std::string(200, 'p').c_str());
	nf_log_trace(&init_net, NFPROTO_IPV4, 4, nullptr, nullptr, nullptr, &ulog, "trace");
	ASSERT_EQ(lines.size(), 3u);
	EXPECT_EQ(lines[0].logger, "alog");
	EXPECT_EQ(lines[0].prefix, "rule 7: ");
	EXPECT_EQ(lines[1].logger, "clog") << "log information chooses by its type";
	EXPECT_EQ(lines[1].prefix, std::string(127, 'p')) << "the prefix is cut to 128 bytes";
	EXPECT_EQ(lines[2].logger, "alog") << "tracing always uses the namespace's choice";

	nf_log_unset(&init_net, &a);
	EXPECT_EQ(init_net.nf.nf_loggers[NFPROTO_IPV4], nullptr);
}

TEST_F(nf_log, a_full_line_is_cut_and_said_once)
{
	KlogCapture log;
	struct nf_log_buf *m = nf_log_buf_open();
	// Sized so that the line still fits with the count at 1018, one short of the 1019 that marks a
	// full buffer.
	std::string part(1018, 'x');

	EXPECT_EQ(nf_log_buf_add(m, "%s", part.c_str()), 0);
	EXPECT_EQ(m->count, 1018u);
	// The count goes to 1019 and not 1020: it is set to the limit, and neither letter is kept, as
	// the check for "y" below confirms.
	EXPECT_EQ(nf_log_buf_add(m, "yz"), -1);
	EXPECT_EQ(m->count, 1019u) << "the buffer stays full";
	EXPECT_EQ(nf_log_buf_add(m, "more"), -1);
	nf_log_buf_close(m);
	std::string text = log.joined();
	const std::string warning = "netfilter please increase S_SIZE";
	size_t at = text.find(warning);
	// The warning comes once per boot, so this must be the first overflow since the boot.
	ASSERT_NE(at, std::string::npos) << text;
	EXPECT_EQ(text.find(warning, at + 1), std::string::npos) << "said once";
	EXPECT_TRUE(log.contains(part)) << "the line is printed as far as it got";
	EXPECT_FALSE(log.contains(part + "y"));

	m = nf_log_buf_open();
	EXPECT_EQ(nf_log_buf_add(m, "short %d", 1), 0);
	EXPECT_EQ(nf_log_buf_add(m, "%s", std::string(2000, 'z').c_str()), -1);
	nf_log_buf_close(m);
	// The capture still holds the first buffer's warning, so the search starts after that one, and
	// a second would come from this buffer.
	text = log.joined();
	EXPECT_EQ(text.find(warning, text.find(warning) + 1), std::string::npos)
		<< "once per boot, not per line";
}
