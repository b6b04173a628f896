// bsg nodes over a transport queue and the scripted transport driver: the
// start-up line, the parameter ioctls with their refusals, and command
// headers from checks and time-outs to statuses, replies, payloads and
// residues.
#include <cstdlib>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/kfs.h"
#include "support/klog.h"
#include "support/kmm.h"
#include "support/ktask.h"
#include "sim/bsg_transport.h"
#include "support/kwarn.h"
#include <arch/mmu_context.h>
#include <zelvo/bsg-lib.h>
#include <zelvo/bsg.h>
#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <zelvo/fs.h>
#include <zelvo/idr.h>
#include <zelvo/ratelimit.h>
#include <zelvo/panic.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <zelvo/uaccess.h>

namespace {

// Calls a bsg node's file operations directly, with the test's own inode, file and user pages
// standing where a process would have them. The fixture sets up a transport and opens its node for
// each test; a test then fills a header, sends it through user memory with SG_IO, and compares the
// result with what the driver recorded in the transport. Scripted answers are taken by job number,
// so a second send in a test uses script[1] and needs script_len raised first. The start-up log is
// captured once for the suite, because bsg_init runs only there.
std::string bsg_start_log;

struct bsg : ktest_user_mm {
	static void early_hooks()
	{
		vfs_caches_early_init();
		mmu_context_alloc_init();
	}
	static void SetUpTestSuite()
	{
		// Another suite in the same process may have booted already; the early hooks are passed
		// only when the boot happens here.
		if (!ktest_booted()) {
			ktest_set_boot_hooks(early_hooks, nullptr);
			ktest_boot();
		}
		ktest_user_mm::SetUpTestSuite();
		ktest_disk_boot();
		ktest_workers_boot();
		// The capture has to exist before bsg_init runs, or the start-up line would be missed.
		KlogCapture log;
		ASSERT_EQ(bsg_init(), 0);
		bsg_start_log = log.joined();
	}
	void SetUp() override
	{
		ktest_user_mm::SetUp();
		clear_warn_once_set(1);
		// Zeroed memory matters: a test that sets no script relies on script_len and jobs starting
		// at 0.
		t = (struct bsg_transport *)calloc(1, sizeof(*t));
		ASSERT_EQ(bsg_transport_setup(t, "t0"), 0);
		// The queue's tag set is embedded in a struct bsg_set, so stepping out from the member
		// reaches the set and, through it, the device.
		bd = container_of(t->q->tag_set, struct bsg_set, tag_set)->bd;
		ino = (struct inode *)calloc(1, sizeof(*ino));
		file = (struct file *)calloc(1, sizeof(*file));
		// No path lookup takes place, so the link from inode to character device must be made by
		// hand before open is called.
		ino->i_special.i_cdev = &bd->cdev;
		file->f_mode = FMODE_READ | FMODE_WRITE;
		ASSERT_EQ(bd->cdev.ops->open(ino, file), 0);
		map(0, 16 * PAGE_SIZE);
	}
	void TearDown() override
	{
		// Release goes through bd, which belongs to the transport, so it must come before the
		// teardown.
		bd->cdev.ops->release(ino, file);
		bsg_transport_teardown(t);
		free(t);
		free(ino);
		free(file);
		ktest_user_mm::TearDown();
	}
	long ioctl(unsigned int cmd, unsigned long arg) { return bd->cdev.ops->unlocked_ioctl(file, cmd, arg); }
	// An int argument in user memory.
	long ioctl_int(unsigned int cmd, int in, int *out = nullptr)
	{
		// The same slot carries the argument in and the answer out, so after a call that stores
		// nothing *out reads back the value of in.
		EXPECT_EQ(copy_to_user((void __user *)uaddr(INT_AT), &in, sizeof(in)), 0u);
		long ret = ioctl(cmd, uaddr(INT_AT));
		if (out)
			EXPECT_EQ(copy_from_user(out, (const void __user *)uaddr(INT_AT), sizeof(*out)), 0u);
		return ret;
	}
	// A transport header with a 6-byte command at CMD_AT.
	struct bsg_io_header header()
	{
		struct bsg_io_header h = {};
		// The read test compares bytes 0 and 4 with what reached the driver, so a change here must
		// be made there too.
		const unsigned char cmd[6] = { 0x12, 0, 0, 0, 0x60, 0 };
		EXPECT_EQ(copy_to_user((void __user *)uaddr(CMD_AT), cmd, sizeof(cmd)), 0u);
		h.guard = 'Q';
		h.protocol = BSG_PROTOCOL_SCSI;
		h.subprotocol = BSG_SUB_PROTOCOL_SCSI_TRANSPORT;
		h.request_len = 6;
		h.request = uaddr(CMD_AT);
		h.max_response_len = BSG_REPLY_SIZE;
		h.response = uaddr(REPLY_AT);
		return h;
	}
	// Sends the header; *back is the header as user memory holds it afterwards.
	long send(const struct bsg_io_header &h, struct bsg_io_header *back = nullptr)
	{
		EXPECT_EQ(copy_to_user((void __user *)uaddr(HDR_AT), &h, sizeof(h)), 0u);
		long ret = ioctl(SG_IO, uaddr(HDR_AT));
		// The header is read back even when the ioctl failed, which lets a test see that user
		// memory still holds it as it was sent.
		if (back)
			EXPECT_EQ(copy_from_user(back, (const void __user *)uaddr(HDR_AT), sizeof(*back)), 0u);
		return ret;
	}
	std::vector<u8> user(unsigned long off, size_t len)
	{
		std::vector<u8> v(len);
		EXPECT_EQ(copy_from_user(v.data(), (const void __user *)uaddr(off), len), 0u);
		return v;
	}
	// The small areas sit at fixed offsets from the start of the mapping and the data buffers
	// begin at pages 4 and 8, so data-in has four pages before it would run into data-out.
	// Everything must stay inside the 16 pages mapped in SetUp.
	static constexpr unsigned long INT_AT = 0, HDR_AT = 64, CMD_AT = 512, REPLY_AT = 1024;
	static constexpr unsigned long DIN_AT = 4 * PAGE_SIZE, DOUT_AT = 8 * PAGE_SIZE;
	struct bsg_transport *t = nullptr;
	struct bsg_device *bd = nullptr;
	struct inode *ino = nullptr;
	struct file *file = nullptr;
};

} // namespace

TEST_F(bsg, start_up_reserves_the_numbers_and_the_node_takes_the_queue_name)
{
	char line[96];
	snprintf(line, sizeof(line), "Block layer SCSI generic (bsg) driver version 0.4 loaded (major %u)",
		 bsg_major_number());
	EXPECT_NE(bsg_start_log.find(line), std::string::npos) << bsg_start_log;
	EXPECT_NE(bsg_major_number(), 0u);
	EXPECT_EQ(MAJOR(bd->device.devt), bsg_major_number());
	EXPECT_STREQ(dev_name(&bd->device), "t0");
	EXPECT_EQ(bd->max_queue, 64);
	EXPECT_EQ(bd->reserved_size, 0x7fffffffu);
	// At 100 ticks a second this is the 60 second default that the time-out test expects when
	// neither header nor device sets one.
	EXPECT_EQ(t->q->rq_timeout, 6000u);

	// A second queue takes the next minor.
	struct bsg_transport *t1 = (struct bsg_transport *)calloc(1, sizeof(*t1));
	ASSERT_EQ(bsg_transport_setup(t1, "t1"), 0);
	struct bsg_device *bd1 = container_of(t1->q->tag_set, struct bsg_set, tag_set)->bd;
	// Minors are handed out lowest free first, so with the fixture's node still registered the
	// next one follows directly.
	EXPECT_EQ(MINOR(bd1->device.devt), MINOR(bd->device.devt) + 1);
	bsg_transport_teardown(t1);
	free(t1);
}

TEST_F(bsg, parameter_ioctls_report_set_and_refuse)
{
	int v = 0;
	EXPECT_EQ(ioctl_int(SG_GET_COMMAND_Q, 0, &v), 0);
	EXPECT_EQ(v, 64);
	EXPECT_EQ(ioctl_int(SG_SET_COMMAND_Q, 0), -EINVAL) << "the first refused depth";
	EXPECT_EQ(ioctl_int(SG_SET_COMMAND_Q, 1), 0) << "the last accepted";
	EXPECT_EQ(ioctl_int(SG_GET_COMMAND_Q, 0, &v), 0);
	EXPECT_EQ(v, 1);

	// max_sectors counts 512-byte sectors; the shift by 9 turns it into bytes.
	const int max_transfer = (int)(t->q->limits.max_sectors << 9);
	EXPECT_EQ(ioctl_int(SG_GET_RESERVED_SIZE, 0, &v), 0);
	EXPECT_EQ(v, max_transfer) << "INT_MAX capped by the queue";
	EXPECT_EQ(ioctl_int(SG_SET_RESERVED_SIZE, -1), -EINVAL);
	EXPECT_EQ(ioctl_int(SG_SET_RESERVED_SIZE, 0), 0);
	EXPECT_EQ(ioctl_int(SG_GET_RESERVED_SIZE, 0, &v), 0);
	EXPECT_EQ(v, 0);
	EXPECT_EQ(ioctl_int(SG_SET_RESERVED_SIZE, 0x7fffffff), 0);
	EXPECT_EQ(ioctl_int(SG_GET_RESERVED_SIZE, 0, &v), 0);
	EXPECT_EQ(v, max_transfer);

	EXPECT_EQ(ioctl_int(SG_SET_TIMEOUT, 1234), 0);
	// This ioctl gives the time-out as its return value, not through the argument, so a zero
	// argument is enough.
	EXPECT_EQ(ioctl(SG_GET_TIMEOUT, 0), 1234);

	struct {
		unsigned int cmd;
		int value;
	} stores[] = { { SG_GET_VERSION_NUM, 30527 }, { SG_EMULATED_HOST, 1 }, { SCSI_IOCTL_GET_IDLUN, 0 },
		       { SCSI_IOCTL_GET_BUS_NUMBER, 0 } };
	for (auto &s : stores) {
		// The slot starts at -7, which none of the expected values equals, so a command that
		// stored nothing would be noticed.
		EXPECT_EQ(ioctl_int(s.cmd, -7, &v), 0) << s.cmd;
		EXPECT_EQ(v, s.value) << s.cmd;
	}

	EXPECT_EQ(ioctl(SG_GET_COMMAND_Q, 0xc0000000ul), -EFAULT) << "not user memory";
	EXPECT_EQ(ioctl(0x2280, uaddr(INT_AT)), -ENOTTY);
	KlogCapture log;
	EXPECT_EQ(ioctl(SCSI_IOCTL_SEND_COMMAND, uaddr(INT_AT)), -EINVAL);
	char warning[80];
	snprintf(warning, sizeof(warning), "%s: calling unsupported SCSI_IOCTL_SEND_COMMAND", current->command_name);
	EXPECT_TRUE(log.contains(warning)) << log.joined();
}

TEST_F(bsg, headers_are_checked_before_anything_else)
{
	// A wrong guard is refused even with every other field wrong too.
	struct bsg_io_header h = header();
	h.guard = 'R';
	h.protocol = 9;
	// Reading the command from this address would give -EFAULT; getting -EINVAL shows that the
	// header is refused before the command is fetched.
	h.request = 0xc0000000u;
	EXPECT_EQ(send(h), -EINVAL);
	EXPECT_EQ(ioctl(SG_IO, 0xc0000000ul), -EFAULT);

	// Each case starts from a fresh valid header, so the one field changed is the only reason for
	// the refusal.
	h = header();
	h.subprotocol = BSG_SUB_PROTOCOL_SCSI_TMF;
	EXPECT_EQ(send(h), -EINVAL);
	h = header();
	h.protocol = 1;
	EXPECT_EQ(send(h), -EINVAL);

	struct cred *weak = prepare_creds();
	weak->cap_effective = CAP_EMPTY_SET;
	const struct cred *saved = override_creds(weak);
	EXPECT_EQ(send(header()), -EPERM);
	// The weak credentials are in force until this call, so they are put only afterwards; the
	// later checks then run with the saved ones.
	revert_creds(saved);
	put_cred(weak);
	EXPECT_EQ(t->jobs, 0u) << "no refused header reached the driver";
}

TEST_F(bsg, the_time_out_comes_from_the_header_the_device_or_the_default)
{
	// Header times are in milliseconds at 10 ms a tick, so 7010 becomes 701, while device times
	// are already ticks. The floor of 700 ticks applies to both: a device value of 100 comes out
	// as 700.
	struct {
		unsigned int header_ms;
		int device_ticks;
		unsigned int jiffies;
	} cases[] = {
		{ 0, 0, 6000 },	     // neither: 60 seconds
		{ 1, 0, 700 },	     // 1 ms is raised to 7 seconds
		{ 7000, 0, 700 },    // exactly the least
		{ 7010, 0, 701 },    // just above
		{ 0, 900, 900 },     // the device's own
		{ 0, 100, 700 },     // raised as well
		{ 20000, 900, 2000 } // the header wins
	};
	for (auto &c : cases) {
		// The setting stays on the device between rows, so it is written each time, zero included;
		// otherwise the 900 of one row would leak into the next.
		ASSERT_EQ(ioctl_int(SG_SET_TIMEOUT, c.device_ticks), 0);
		struct bsg_io_header h = header();
		h.timeout = c.header_ms;
		ASSERT_EQ(send(h), 0) << c.header_ms;
		EXPECT_EQ(t->last_timeout, c.jiffies) << c.header_ms << " ms, device " << c.device_ticks;
	}
}

TEST_F(bsg, a_read_returns_status_reply_and_data)
{
	struct bsg_io_header h = header(), back;
	h.din_xfer_len = 512;
	h.din_xferp = uaddr(DIN_AT);
	t->script[0] = {};
	t->script[0].reply_len = -1;
	// With -1 the whole payload counts as received, hence the zero residue for the 512 bytes asked
	// for.
	t->script[0].rcv_len = -1;
	// The reply is later compared with the plain index, which works only while BSG_REPLY_SIZE is
	// at most 256.
	for (unsigned int i = 0; i < BSG_REPLY_SIZE; i++)
		t->script[0].reply[i] = (unsigned char)i;
	t->script[0].reply_len = BSG_REPLY_SIZE;
	t->script_len = 1;
	ASSERT_EQ(send(h, &back), 0);

	EXPECT_EQ(t->last_request_len, 6);
	EXPECT_EQ(t->last_request[0], 0x12);
	EXPECT_EQ(t->last_request[4], 0x60);
	// With data in one direction only, even a read's buffer is the job's request payload; the
	// reply payload is used for data-in when a command goes both ways.
	EXPECT_EQ(t->last_request_payload_len, 512u);
	EXPECT_EQ(t->last_request_sg_cnt, 1);
	EXPECT_EQ(back.device_status, 0u);
	EXPECT_EQ(back.transport_status, 0u);
	EXPECT_EQ(back.info, 0u);
	EXPECT_EQ(back.response_len, (u32)BSG_REPLY_SIZE);
	EXPECT_EQ(back.din_resid, 0);
	EXPECT_EQ(back.dout_resid, 0);
	std::vector<u8> data = user(DIN_AT, 512);
	for (unsigned int i = 0; i < 512; i++)
		ASSERT_EQ(data[i], bsg_transport_pattern(i)) << i;
	std::vector<u8> reply = user(REPLY_AT, BSG_REPLY_SIZE);
	for (unsigned int i = 0; i < BSG_REPLY_SIZE; i++)
		ASSERT_EQ(reply[i], i);

	// A shorter response buffer takes only its length; statuses come from the result's bytes.
	h.max_response_len = 10;
	t->script[1] = {};
	// The low byte, 2, becomes the device status and the byte at bit 16, 7, the transport status.
	// Either being nonzero is enough to set info to 1.
	t->script[1].result = (7 << 16) | 2;
	t->script[1].reply_len = -1;
	t->script[1].rcv_len = -1;
	t->script_len = 2;
	ASSERT_EQ(send(h, &back), 0);
	EXPECT_EQ(back.device_status, 2u);
	EXPECT_EQ(back.transport_status, 7u);
	EXPECT_EQ(back.info, 1u);
	EXPECT_EQ(back.response_len, 10u);
}

TEST_F(bsg, a_failed_job_returns_its_error_with_four_reply_bytes)
{
	// Filling the reply area with 0xee beforehand shows exactly how many bytes the failed job
	// wrote: four of 0x5a, the rest untouched.
	std::vector<u8> fill(BSG_REPLY_SIZE, 0xee);
	ASSERT_EQ(copy_to_user((void __user *)uaddr(REPLY_AT), fill.data(), fill.size()), 0u);
	struct bsg_io_header h = header(), back;
	h.din_xfer_len = 512;
	h.din_xferp = uaddr(DIN_AT);
	t->script[0] = {};
	// A negative result is an error, not packed status bytes, and comes back as the return value
	// of the ioctl.
	t->script[0].result = -EIO;
	memset(t->script[0].reply, 0x5a, sizeof(t->script[0].reply));
	t->script[0].reply_len = BSG_REPLY_SIZE;
	t->script[0].rcv_len = -1;
	t->script_len = 1;
	EXPECT_EQ(send(h, &back), -EIO);
	std::vector<u8> reply = user(REPLY_AT, BSG_REPLY_SIZE);
	EXPECT_EQ(std::vector<u8>(reply.begin(), reply.begin() + 4), std::vector<u8>(4, 0x5a));
	EXPECT_EQ(std::vector<u8>(reply.begin() + 4, reply.end()), std::vector<u8>(BSG_REPLY_SIZE - 4, 0xee));
	EXPECT_EQ(back.response_len, 0u) << "the header is not copied back on an error";

	// A job the driver refuses ends with an I/O error status; the command itself succeeds.
	t->script[1] = {};
	t->script[1].refuse = -EBUSY;
	t->script_len = 2;
	EXPECT_EQ(send(h, &back), 0);
	// The refused job is counted as well, since the driver saw it before turning it down.
	EXPECT_EQ(t->jobs, 2u);
}

TEST_F(bsg, a_bidirectional_command_reports_what_was_not_received)
{
	ktest_expect_warning("block/bsg-lib.cpp:");
	std::vector<u8> out(512);
	for (size_t i = 0; i < out.size(); i++)
		out[i] = (u8)(i ^ 0xa5);
	ASSERT_EQ(copy_to_user((void __user *)uaddr(DOUT_AT), out.data(), out.size()), 0u);
	struct bsg_io_header h = header(), back;
	h.dout_xfer_len = 512;
	h.dout_xferp = uaddr(DOUT_AT);
	h.din_xfer_len = 1024;
	h.din_xferp = uaddr(DIN_AT);
	t->script[0] = {};
	t->script[0].reply_len = -1;
	// Only 600 of 1024 bytes are reported as received, leaving a residue of 424. The count does
	// not shorten what the driver writes: the pattern is checked over all 1024 bytes.
	t->script[0].rcv_len = 600;
	t->script_len = 1;
	ASSERT_EQ(send(h, &back), 0);
	EXPECT_EQ(t->last_request_payload_len, 512u);
	EXPECT_EQ(t->last_reply_payload_len, 1024u);
	EXPECT_EQ(std::vector<u8>(t->last_write, t->last_write + 64), std::vector<u8>(out.begin(), out.begin() + 64));
	EXPECT_EQ(back.din_resid, 1024 - 600);
	EXPECT_EQ(back.dout_resid, 0);
	std::vector<u8> data = user(DIN_AT, 1024);
	for (unsigned int i = 0; i < 1024; i++)
		ASSERT_EQ(data[i], bsg_transport_pattern(i)) << i;

	// More received than the payload holds: no residue, and a warning.
	unsigned int warnings = ktest_warning_count();
	t->script[1] = {};
	t->script[1].reply_len = -1;
	// Plain subtraction would give 1024 - 2000 = -976; the residue is held at 0 instead.
	t->script[1].rcv_len = 2000;
	t->script_len = 2;
	ASSERT_EQ(send(h, &back), 0);
	EXPECT_EQ(back.din_resid, 0);
	EXPECT_EQ(ktest_warning_count(), warnings + 1);

	// Exactly the payload received: no residue, and no warning.
	t->script[2] = {};
	t->script[2].reply_len = -1;
	t->script[2].rcv_len = 1024;
	t->script_len = 3;
	ASSERT_EQ(send(h, &back), 0);
	EXPECT_EQ(back.din_resid, 0);
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
}

TEST_F(bsg, with_every_minor_taken_registration_is_refused)
{
	// Take every free minor up to the last: the next node has none.
	std::vector<int> taken;
	// The limit passed is inclusive and ids come in rising order, so the last one stored is the
	// highest. Only -ENOSPC may end the loop; a different error would mean the range was not
	// really used up.
	for (;;) {
		int id = ida_alloc_max(&bsg_minor_ida, BSG_MAX_DEVS - 1, GFP_KERNEL);
		if (id < 0) {
			ASSERT_EQ(id, -ENOSPC);
			break;
		}
		taken.push_back(id);
	}
	ASSERT_FALSE(taken.empty());
	EXPECT_EQ(taken.back(), (int)BSG_MAX_DEVS - 1) << "0xfffff is the last minor";
	KlogCapture log;
	struct bsg_device *none = bsg_register_queue(t->q, &t->dev, "t9", nullptr);
	// Failure comes back as an error pointer, not null, and leaves no device to unregister.
	EXPECT_EQ(PTR_ERR(none), -ENOSPC);
	EXPECT_TRUE(log.contains("bsg: too many bsg devices")) << log.joined();

	// One minor back, and the next registration takes it.
	ida_free(&bsg_minor_ida, (unsigned int)taken.back());
	// The new node now owns this minor and gives it back when unregistered, so it must leave the
	// list or the final loop would free it twice.
	taken.pop_back();
	struct bsg_device *last = bsg_register_queue(t->q, &t->dev, "t9", nullptr);
	ASSERT_FALSE(IS_ERR(last));
	EXPECT_EQ(MINOR(last->device.devt), BSG_MAX_DEVS - 1);
	bsg_unregister_queue(last);
	// The minors are shared by the whole suite; kept here, they would make the next SetUp fail to
	// register its node.
	for (int id : taken)
		ida_free(&bsg_minor_ida, (unsigned int)id);
}
