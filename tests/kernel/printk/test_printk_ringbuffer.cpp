#include <atomic>
#include <thread>

#include "ktest.h"
#include "../kernel/printk/printk_ringbuffer.h"
#include <zelvo/irqflags.h>
#include <zelvo/string.h>
#include <zelvo/atomic.h>

// A ring of its own for each test: 2^text_bits bytes, 2^desc_bits records.
struct TestRing {
	std::vector<char> text;
	std::vector<log_desc> descs;
	std::vector<log_info> infos;
	log_ring ring;

	TestRing(unsigned int text_bits, unsigned int desc_bits)
		: text(1u << text_bits, 'q'), descs(1u << desc_bits), infos(1u << desc_bits)
	{
		log_ring_init(&ring, text.data(), text_bits, descs.data(), desc_bits, infos.data());
	}

	// Stores one finished record; returns its text space.
	unsigned int put(const std::string &s, u32 caller = 1)
	{
		log_reservation e;
		log_record r = {nullptr, nullptr, (unsigned int)s.size()};
		EXPECT_TRUE(log_ring_reserve(&e, &ring, &r)) << s.size();
		if (!r.info)
			return 0;
		memcpy(r.text_buf, s.data(), s.size());
		r.info->text_len = (u16)s.size();
		r.info->caller_id = caller;
		log_ring_final_commit(&e);
		return log_ring_record_text_space(&e);
	}

	// The text and sequence of the first readable record at or after seq.
	bool get(u64 seq, std::string *text, u64 *found)
	{
		char buf[1024];
		log_info info;
		log_record r = {&info, buf, sizeof(buf)};
		if (!log_ring_read_valid(&ring, seq, &r))
			return false;
		text->assign(buf, info.text_len);
		*found = info.seq;
		return true;
	}

	const log_desc &desc_of(u64 seq) { return descs[seq & (descs.size() - 1)]; }
};

TEST(log_ring, starts_empty_and_numbers_from_zero)
{
	TestRing t(8, 4);
	EXPECT_EQ(log_ring_first_valid_seq(&t.ring), 0u);
	EXPECT_EQ(log_ring_next_seq(&t.ring), 0u);
	EXPECT_EQ((u32)atomic_read(&t.ring.head_id), 0x3fffffefu) << "(-16 - 1) mod 2^30";
	EXPECT_EQ((u32)atomic_read(&t.ring.text_head), 0xffffff00u) << "-(ring size)";

	t.put("first");
	t.put("");
	std::string s;
	u64 seq;
	ASSERT_TRUE(t.get(0, &s, &seq));
	EXPECT_EQ(seq, 0u);
	EXPECT_EQ(s, "first");
	EXPECT_EQ(t.infos[0].seq, 0u) << "the first record lies at index 0";
	ASSERT_TRUE(t.get(1, &s, &seq));
	EXPECT_EQ(s, "") << "an empty text is readable";
	EXPECT_EQ(t.desc_of(1).text_begin, 3u);
	EXPECT_EQ(t.desc_of(1).text_next, 3u);
	EXPECT_EQ(log_ring_next_seq(&t.ring), 2u);
	unsigned int lines = 0;
	log_info info;
	ASSERT_TRUE(log_ring_read_valid_info(&t.ring, 1, &info, &lines));
	EXPECT_EQ(lines, 1u) << "an empty text is one line";
}

TEST(log_ring, blocks_never_cross_the_end_of_the_array)
{
	TestRing t(8, 4);
	// Three 64-byte blocks fill [0, 192); the fourth would end exactly at
	// 256, so it starts at index 0 of the next wrap and the tail 64 bytes
	// are wasted and counted.
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(t.put(std::string(60, (char)('a' + i))), 64u);
	EXPECT_EQ(t.put(std::string(60, 'd')), 128u);
	const log_desc &d = t.desc_of(3);
	EXPECT_EQ(d.text_begin & 0xff, 192u);
	EXPECT_EQ(d.text_next - d.text_begin, 128u);
	EXPECT_EQ(std::string(&t.text[4], 60), std::string(60, 'd')) << "the text starts 4 bytes into the array";

	std::string s;
	u64 seq;
	ASSERT_TRUE(t.get(0, &s, &seq));
	EXPECT_EQ(seq, 1u) << "the first block was recycled to make room";
	ASSERT_TRUE(t.get(3, &s, &seq));
	EXPECT_EQ(s, std::string(60, 'd'));
}

TEST(log_ring, appends_grow_the_newest_record_only_for_its_writer)
{
	TestRing t(8, 4);
	t.put(std::string(60, 'a'));
	t.put(std::string(60, 'b'));
	t.put(std::string(60, 'c'));

	// An unfinished record of caller 7 at [192, 228).
	log_reservation e;
	log_record r = {nullptr, nullptr, 30};
	ASSERT_TRUE(log_ring_reserve(&e, &t.ring, &r));
	memset(r.text_buf, 'x', 30);
	r.info->text_len = 30;
	r.info->caller_id = 7;
	log_ring_commit(&e);

	r = {nullptr, nullptr, 10};
	EXPECT_FALSE(log_ring_reserve_in_last(&e, &t.ring, &r, 8, 1024)) << "another caller";
	EXPECT_EQ(r.info, nullptr);
	r = {nullptr, nullptr, 1000};
	EXPECT_FALSE(log_ring_reserve_in_last(&e, &t.ring, &r, 7, 1024)) << "beyond the ring";

	// Growing to 70 bytes crosses the end: the text moves to index 4.
	r = {nullptr, nullptr, 40};
	ASSERT_TRUE(log_ring_reserve_in_last(&e, &t.ring, &r, 7, 1024));
	EXPECT_EQ(r.text_buf, &t.text[4]);
	EXPECT_EQ(r.text_buf_size, 70u);
	memset(r.text_buf + r.info->text_len, 'y', 40);
	r.info->text_len = 70;
	log_ring_final_commit(&e);

	std::string s;
	u64 seq;
	ASSERT_TRUE(t.get(3, &s, &seq));
	EXPECT_EQ(s, std::string(30, 'x') + std::string(40, 'y'));

	r = {nullptr, nullptr, 5};
	EXPECT_FALSE(log_ring_reserve_in_last(&e, &t.ring, &r, 7, 1024)) << "a finalized record";
	ASSERT_TRUE(t.get(3, &s, &seq));
	EXPECT_EQ(s.size(), 70u) << "the failed append changed nothing";
}

TEST(log_ring, the_4097th_record_recycles_sequence_0)
{
	TestRing t(17, 12);
	for (int i = 0; i < 4097; i++)
		t.put(std::to_string(i));
	std::string s;
	u64 seq;
	ASSERT_TRUE(t.get(0, &s, &seq));
	EXPECT_EQ(seq, 1u) << "a reader asking for 0 gets the oldest kept";
	EXPECT_EQ(s, "1");
	EXPECT_EQ(t.infos[0].seq, 4096u);
	EXPECT_EQ(log_ring_first_valid_seq(&t.ring), 1u);
	EXPECT_EQ(log_ring_next_seq(&t.ring), 4097u);
	EXPECT_EQ(log_ring_failed_count(&t.ring), 0u);
}

TEST(log_ring, failures_and_what_counts_as_one)
{
	TestRing t(8, 4);
	log_reservation e;
	log_record r = {nullptr, nullptr, 256 - 8 + 1};
	EXPECT_FALSE(log_ring_reserve(&e, &t.ring, &r)) << "above ring size - 8";
	EXPECT_EQ(r.info, nullptr);
	EXPECT_EQ(log_ring_failed_count(&t.ring), 0u) << "too large is not counted";
	EXPECT_EQ(t.put(std::string(248, 'z')), 252u) << "ring size - 8 fits";

	// An unfinished record at the tail blocks the descriptor ring once it
	// is full: that failure is counted and nothing is stored.
	TestRing u(12, 4);
	log_reservation held;
	r = {nullptr, nullptr, 4};
	ASSERT_TRUE(log_ring_reserve(&held, &u.ring, &r));
	for (int i = 0; i < 14; i++)
		u.put("x");
	r = {nullptr, nullptr, 4};
	EXPECT_FALSE(log_ring_reserve(&e, &u.ring, &r));
	EXPECT_EQ(log_ring_failed_count(&u.ring), 1u);
	// Committing it now finalizes it at once, since newer records exist,
	// and the ring can move on.
	log_ring_commit(&held);
	EXPECT_EQ(u.put("y"), 8u);
	EXPECT_EQ(log_ring_first_valid_seq(&u.ring), 0u);
	EXPECT_EQ(log_ring_next_seq(&u.ring), 16u);
}

TEST(log_ring, readers_racing_writers_never_see_a_torn_record)
{
	// A small ring recycled all the time. Each record's text and length
	// follow from its sequence, so a torn copy cannot go unnoticed.
	static TestRing t(12, 5);
	static std::atomic<bool> done{false};
	static std::atomic<bool> out_of_step{false};
	constexpr u64 total = 150000;
	auto len_of = [](u64 seq) { return (unsigned int)(1 + seq % 300); };
	auto byte_of = [](u64 seq) { return (char)('a' + seq % 26); };

	unsigned long saved_msr = arch_local_save_flags();
	std::thread writer([&] {
		for (u64 seq = 0; seq < total; seq++) {
			log_reservation e;
			log_record r = {nullptr, nullptr, len_of(seq)};
			if (!log_ring_reserve(&e, &t.ring, &r) || r.info->seq != seq) {
				out_of_step = true;
				break;
			}
			memset(r.text_buf, byte_of(seq), len_of(seq));
			r.info->text_len = (u16)len_of(seq);
			r.info->caller_id = (u32)seq;
			log_ring_final_commit(&e);
		}
		done = true;
	});

	u64 checked = 0, torn = 0, next = 0;
	char buf[512];
	while (!done) {
		log_info info;
		log_record r = {&info, buf, sizeof(buf)};
		if (!log_ring_read_valid(&t.ring, next, &r))
			continue;
		bool ok = info.caller_id == (u32)info.seq && info.text_len == len_of(info.seq);
		for (unsigned int i = 0; ok && i < info.text_len; i++)
			ok = buf[i] == byte_of(info.seq);
		torn += !ok;
		checked++;
		next = info.seq + 1;
	}
	writer.join();
	arch_local_irq_restore(saved_msr);
	EXPECT_FALSE(out_of_step) << "every reservation succeeds in order";
	EXPECT_EQ(torn, 0u);
	EXPECT_GT(checked, 100u);
}
