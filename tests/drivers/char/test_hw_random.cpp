// The hardware random-number core with a test source: qualities at
// registration, the choice between sources, /dev/hwrng's buffered reads,
// and the feeder thread's credit carried in fractions of a bit.
#include <vector>

#include "ktest.h"
#include "support/kfiles.h"
#include "support/ktask.h"
#include "support/krandom.h"
#include "../../fs/proc/proc_env.h"
#include <zelvo/kdev_t.h>
#include <zelvo/device.h>
#include <zelvo/miscdevice.h>
#include <zelvo/hw_random.h>
#include <zelvo/random_state.h>

int misc_dev_init(void);
int hwrng_modinit(void);

namespace {

// Call k of a source returns bytes k*32 + i (mod 256), or nothing once exhausted.
struct test_source {
	struct hwrng rng;
	int calls = 0;
	int limit = 1 << 30;
	std::vector<int> bits_seen; // credited bits at the start of each waiting read
};

int source_read(struct hwrng *rng, void *data, size_t max, bool wait)
{
	auto *s = (test_source *)rng->priv;
	if (wait)
		s->bits_seen.push_back(atomic_read(&random_input_pool.init_bits));
	if (s->calls >= s->limit)
		return 0;
	u8 *p = (u8 *)data;
	size_t n = max < 32 ? max : 32;
	for (size_t i = 0; i < n; i++)
		p[i] = (u8)(s->calls * 32 + i);
	s->calls++;
	return (int)n;
}

test_source *make_source(const char *name, u16 quality)
{
	auto *s = new test_source;
	s->rng = {};
	s->rng.name = name;
	s->rng.read = source_read;
	s->rng.priv = (unsigned long)s;
	s->rng.quality = quality;
	return s;
}

struct hw_random : files_test {
	static void SetUpTestSuite()
	{
		files_test::SetUpTestSuite();
		proc_test_boot();
		ktest_workers_boot();
		device_model_init();
		ASSERT_EQ(misc_dev_init(), 0);
		ASSERT_EQ(hwrng_modinit(), 0);
	}
	void SetUp() override
	{
		files_test::SetUp();
		random_seed(2);
	}
	struct file *open_hwrng(int flags = O_RDONLY)
	{
		struct dentry *d = make("hwrng", S_IFCHR | 0600);
		init_special_inode(d->d_inode, S_IFCHR | 0600, MKDEV(MISC_MAJOR, HWRNG_MINOR));
		return open(d, flags);
	}
};

} // namespace

TEST_F(hw_random, without_a_source_the_node_answers_no_device)
{
	EXPECT_EQ(PTR_ERR(open_hwrng(O_RDWR)), -EINVAL) << "read only";
	struct file *f = open_hwrng();
	ASSERT_FALSE(IS_ERR(f)) << PTR_ERR(f);
	loff_t pos = 0;
	EXPECT_EQ(vfs_read(f, user(), 8, &pos), -ENODEV);
	fput(f);
}

TEST_F(hw_random, reads_take_buffered_bytes_from_the_end_first)
{
	// First of the reading tests: the read buffer starts empty.
	auto *s = make_source("buf", 1024);
	ASSERT_EQ(hwrng_register(&s->rng), 0);
	struct file *f = open_hwrng();
	ASSERT_FALSE(IS_ERR(f));
	loff_t pos = 0;
	ASSERT_EQ(vfs_read(f, user(), 5, &pos), 5);
	std::string first = get_user_bytes(0, 5);
	ASSERT_EQ(vfs_read(f, user(), 40, &pos), 40);
	std::string second = get_user_bytes(0, 40);
	u8 x = (u8)first[0];
	EXPECT_EQ(x % 32, 27) << "the last 5 of a 32-byte fill";
	for (int i = 0; i < 27; i++)
		EXPECT_EQ((u8)second[i], (u8)(x - 27 + i)) << "the 27 left over, from the buffer's start";
	EXPECT_EQ((u8)second[27] % 32, 19) << "then the last 13 of a new fill";
	EXPECT_EQ((u8)second[39] % 32, 31);
	fput(f);
	hwrng_unregister(&s->rng);
	ktest_run_tasks();
	delete s;
}

TEST_F(hw_random, registration_checks_and_the_best_source)
{
	auto *a = make_source("a", 0), *b = make_source("b", 1024), *c = make_source("c", 2000);
	auto *dup = make_source("a", 10), *bad = make_source("x", 10);
	bad->rng.read = nullptr;
	EXPECT_EQ(hwrng_register(&bad->rng), -EINVAL);
	ASSERT_EQ(hwrng_register(&a->rng), 0);
	EXPECT_EQ(a->rng.quality, 1024) << "0 means full quality";
	EXPECT_EQ(hwrng_register(&dup->rng), -EEXIST);
	ASSERT_EQ(hwrng_register(&b->rng), 0);
	ASSERT_EQ(hwrng_register(&c->rng), 0);
	EXPECT_EQ(c->rng.quality, 1024) << "capped";
	EXPECT_EQ(b->calls, 1) << "a source that is not chosen gives an early sample";

	// Equal quality: the earlier one stays; unregistering it passes to the next.
	struct file *f = open_hwrng();
	ASSERT_FALSE(IS_ERR(f));
	loff_t pos = 0;
	int before = a->calls;
	EXPECT_EQ(vfs_read(f, user(), 4, &pos), 4);
	EXPECT_GT(a->calls, before);
	hwrng_unregister(&a->rng);
	before = b->calls;
	EXPECT_EQ(vfs_read(f, user(), 40, &pos), 40);
	EXPECT_GT(b->calls, before);
	fput(f);
	hwrng_unregister(&b->rng);
	hwrng_unregister(&c->rng);
	ktest_run_tasks();
	delete a;
	delete b;
	delete c;
	delete dup;
	delete bad;
}

TEST_F(hw_random, the_feeder_carries_credit_below_one_bit)
{
	random_test_unready();
	auto *s = make_source("slow", 1);
	s->limit = 8; // the early sample and seven feeder reads
	ASSERT_EQ(hwrng_register(&s->rng), 0);
	// Each read worth nothing is followed by a reseed interval's sleep.
	for (int i = 0; i < 200 && s->bits_seen.size() < 9; i++) {
		ktest_run_tasks();
		ktest_tick(10 * HZ);
	}
	// Reads 1-3 carry 256, 512, 768 (1/1024 bit); from read 4 on one bit each.
	ASSERT_GE(s->bits_seen.size(), 8u);
	std::vector<int> want = {0, 0, 0, 0, 1, 2, 3, 4};
	EXPECT_EQ(std::vector<int>(s->bits_seen.begin(), s->bits_seen.begin() + 8), want);
	hwrng_unregister(&s->rng);
	ktest_run_tasks();
	random_seed(2);
	delete s;
}
