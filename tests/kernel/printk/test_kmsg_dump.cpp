/*
 * Checks two sides of dumping the log: clients that are called with a dump reason, and a cursor
 * that reads stored records back as blocks or single lines. The client test registers recorders
 * with different limits, runs the reasons and compares what each one noted. The cursor tests first
 * build a DumpLog, which puts a small ring with known records in place of the global one until it
 * goes out of scope, and then rewind the cursor before reading. Registered clients, the ring and
 * the time setting are global, so each test puts back what it changed.
 */
#include "ktest.h"
#include "../kernel/printk/internal.h"
#include <zelvo/printk.h>
#include <zelvo/kmsg_dump.h>
#include <zelvo/moduleparam.h>
#include <zelvo/string.h>

// Callbacks come with a pointer to the embedded client, so the object must stay in place until it
// is unregistered.
struct RecordingClient {
	struct kmsg_dump_client client = {};
	std::vector<int> reasons;

	static void dump(struct kmsg_dump_client *c, enum kmsg_dump_reason reason)
	{
		// The cast works only while client is the first member, because it takes the address of
		// the client for that of the whole object.
		reinterpret_cast<RecordingClient *>(c)->reasons.push_back(reason);
	}
	explicit RecordingClient(enum kmsg_dump_reason max)
	{
		client.dump = dump;
		client.max_reason = max;
	}
};

static void set_builtin_param(const char *word)
{
	// The parser gets a writable copy, and a null result means that every word was accepted.
	char buf[64];
	strscpy(buf, word, sizeof(buf));
	EXPECT_EQ(params_parse_args("test", buf, builtin_param_table(), builtin_param_count(), -1, -1, nullptr, nullptr),
		  nullptr);
}

TEST(kmsg_dump, reasons_reach_the_clients_that_want_them)
{
	// The limit is the highest reason a client still receives, and KMSG_DUMP_UNDEF asks for the
	// default limit.
	RecordingClient dflt(KMSG_DUMP_UNDEF), all(KMSG_DUMP_MAX), panic_only(KMSG_DUMP_PANIC);
	ASSERT_EQ(kmsg_dump_register(&dflt.client), 0);
	ASSERT_EQ(kmsg_dump_register(&all.client), 0);
	ASSERT_EQ(kmsg_dump_register(&panic_only.client), 0);
	EXPECT_EQ(kmsg_dump_register(&dflt.client), -EBUSY);

	for (auto r : {KMSG_DUMP_PANIC, KMSG_DUMP_OOPS, KMSG_DUMP_EMERG, KMSG_DUMP_SHUTDOWN})
		kmsg_dump_run(r);
	EXPECT_EQ(dflt.reasons, (std::vector<int>{1, 2})) << "the default is Panic and Oops";
	EXPECT_EQ(all.reasons, (std::vector<int>{1, 2, 3, 4}));
	EXPECT_EQ(panic_only.reasons, (std::vector<int>{1}));

	// With the parameter on, the default client also hears Shutdown, reason 4, which it missed in
	// the loop above. It is global and is therefore switched off again below.
	set_builtin_param("printk.always_kmsg_dump=1");
	dflt.reasons.clear();
	kmsg_dump_run(KMSG_DUMP_SHUTDOWN);
	EXPECT_EQ(dflt.reasons, (std::vector<int>{4}));
	set_builtin_param("printk.always_kmsg_dump=0");

	EXPECT_EQ(kmsg_dump_unregister(&all.client), 0);
	EXPECT_EQ(kmsg_dump_unregister(&all.client), -EINVAL);
	EXPECT_EQ(kmsg_dump_unregister(&dflt.client), 0);
	EXPECT_EQ(kmsg_dump_unregister(&panic_only.client), 0);
	RecordingClient mute(KMSG_DUMP_MAX);
	mute.client.dump = nullptr;
	EXPECT_EQ(kmsg_dump_register(&mute.client), -EINVAL);

	EXPECT_STREQ(kmsg_dump_reason_str(KMSG_DUMP_PANIC), "Panic");
	EXPECT_STREQ(kmsg_dump_reason_str(KMSG_DUMP_SHUTDOWN), "Shutdown");
	// UNDEF and MAX only mark the ends of the range, so neither has a name of its own.
	EXPECT_STREQ(kmsg_dump_reason_str(KMSG_DUMP_UNDEF), "Unknown");
	EXPECT_STREQ(kmsg_dump_reason_str(KMSG_DUMP_MAX), "Unknown");
}

// The dump cursor over a log of its own: twelve records "line NN".
struct DumpLog {
	// The sizes must match the bit counts passed to log_ring_init: 4096 is 2 to the 12th and 64 is
	// 2 to the 6th.
	std::vector<char> text = std::vector<char>(4096);
	std::vector<log_desc> descs = std::vector<log_desc>(64);
	std::vector<log_info> infos = std::vector<log_info>(64);
	struct log_ring ring;
	// Member initialisers run before the constructor body, so the old ring and time setting are
	// saved before they are replaced.
	struct log_ring *saved = printk_ring;
	bool saved_time = printk_time;

	DumpLog()
	{
		log_ring_init(&ring, text.data(), 12, descs.data(), 6, infos.data());
		printk_ring = &ring;
		// Without timestamps each line is exactly 8 bytes including its newline, which the size
		// checks in the tests rely on.
		printk_time = false;
		for (int i = 0; i < 12; i++)
			printk(KERN_INFO "line %02d\n", i);
	}
	~DumpLog()
	{
		printk_ring = saved;
		printk_time = saved_time;
	}
};

TEST(kmsg_dump, buffers_come_newest_first_in_disjoint_blocks)
{
	DumpLog log;
	struct kmsg_dump_cursor cur;
	kmsg_dump_rewind(&cur);
	EXPECT_EQ(cur.cur_seq, 0u);
	// next_seq is one past the last record, so the cursor covers 0 to 11.
	EXPECT_EQ(cur.next_seq, 12u);

	// 8 bytes per line: a 25-byte buffer takes 3 lines.
	std::vector<std::string> blocks;
	char buf[25];
	size_t len;
	// Each call takes the newest lines that fit and pulls the end of the range down in front of
	// them. Twelve lines at three per buffer give four blocks, and the fifth call fails.
	while (kmsg_dump_get_buffer(&cur, false, buf, sizeof(buf), &len))
		blocks.push_back(std::string(buf, len));
	ASSERT_EQ(blocks.size(), 4u);
	EXPECT_EQ(blocks[0], "line 09\nline 10\nline 11\n");
	EXPECT_EQ(blocks[3], "line 00\nline 01\nline 02\n");
	EXPECT_EQ(len, 0u);
	EXPECT_FALSE(kmsg_dump_get_buffer(&cur, false, nullptr, 0, &len));

	// Syslog form: the "<6>" prefix counts.
	kmsg_dump_rewind(&cur);
	ASSERT_TRUE(kmsg_dump_get_buffer(&cur, true, buf, sizeof(buf), &len));
	// With the prefix a line takes 11 bytes: two make 22, and a third would need 33 of the 25
	// available.
	EXPECT_EQ(std::string(buf, len), "<6>line 10\n<6>line 11\n");
}

TEST(kmsg_dump, lines_come_oldest_first)
{
	DumpLog log;
	struct kmsg_dump_cursor cur;
	kmsg_dump_rewind(&cur);
	char line[32];
	size_t len;
	ASSERT_TRUE(kmsg_dump_get_line(&cur, true, line, sizeof(line), &len));
	EXPECT_EQ(std::string(line, len), "<6>line 00\n");
	// Without a buffer: the size it would need, and the cursor moves on.
	ASSERT_TRUE(kmsg_dump_get_line(&cur, false, nullptr, 0, &len));
	EXPECT_EQ(len, 8u);
	ASSERT_TRUE(kmsg_dump_get_line(&cur, false, line, sizeof(line), &len));
	EXPECT_EQ(std::string(line, len), "line 02\n");
	// One past the last record, so nothing is left to read.
	cur.cur_seq = 12;
	EXPECT_FALSE(kmsg_dump_get_line(&cur, false, line, sizeof(line), &len));
	EXPECT_EQ(len, 0u);
}
