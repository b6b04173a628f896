// Writes to a queue's "scheduler" attribute: the name is cut to 15
// characters and stripped of blanks, "none" by its first four letters
// detaches, a registered name or alias switches (two types of the tests'
// FIFO scheduler are registered), anything else asks for "<name>-iosched"
// and is refused.
//
// Invariants: a write is consumed whole or refused with -EINVAL, and a
// refusal changes nothing and asks for exactly that module; the queue is
// neither frozen nor quiesced afterwards; the attribute then shows the
// scheduler in use in brackets, once, and ends in a blank and a newline;
// going back to "none" frees everything the write made.
#include <deque>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "fuzz.h"
#include "support/ktask.h"
#include "support/kmodule_requests.h"
#include "block/fifo_iosched.h"
#include "sim/ram_mq.h"

#include <zelvo/blk_mq.h>
#include <zelvo/ctype.h>
#include <zelvo/elevator.h>
#include <zelvo/errno.h>
#include <zelvo/mutex.h>
#include <zelvo/string.h>

namespace {

struct elevator_type type_a = fifo_type("fifo-a", "fifo-alias");
struct elevator_type type_b = fifo_type("abcdefghijklmno", nullptr);
struct ram_mq model;

struct request_queue *q() { return model.disk->queue; }

ssize_t store(const char *text, size_t len)
{
	mutex_lock(&q()->sysfs_lock);
	ssize_t ret = elv_iosched_store(q(), text, len);
	mutex_unlock(&q()->sysfs_lock);
	return ret;
}

const char *attached() { return q()->elevator ? q()->elevator->type->elevator_name : "none"; }

// What the attribute should take from text: at most 15 characters, then stripped.
std::string name_of(const char *text)
{
	std::string s(text, strnlen(text, ELV_NAME_MAX - 1));
	size_t b = 0, e = s.size();
	while (b < e && isspace((unsigned char)s[b]))
		b++;
	while (e > b && isspace((unsigned char)s[e - 1]))
		e--;
	return s.substr(b, e - b);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	ktest_disk_boot();
	ktest_workers_boot();
	struct ram_mq_config c = {};
	c.nr_maps = 1;
	c.nr_hw_queues = 1;
	c.queue_depth = 8;
	if (elv_register(&type_a) || elv_register(&type_b) || ram_mq_setup(&model, RAM_MQ_CUSTOM, 64, &c))
		abort();
	if (ram_mq_add_disk(&model))
		abort();
	// What the first switch sets up once (sysfs and uevent records) is not a leak of later ones.
	if (store("fifo-a", 6) != 6 || store("none", 4) != 4)
		abort();
	ktest_run_tasks();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Text text(data, size);
	fuzz::NoLeaks no_leaks;
	std::string before = attached();
	ktest_module_requests.clear();

	ssize_t ret = store(text.str(), size);
	std::string name = name_of(text.str());
	fuzz_check(ret == (ssize_t)size || ret == -EINVAL, "result %zd", ret);
	if (ret == -EINVAL) {
		fuzz_check(before == attached());
		fuzz_check(ktest_module_requests.size() == 1 && ktest_module_requests[0] == name + "-iosched");
	} else if (!name.compare(0, 4, "none")) {
		fuzz_check(!q()->elevator);
	} else {
		fuzz_check(q()->elevator && (name == attached() || (q()->elevator->type->elevator_alias &&
								     name == q()->elevator->type->elevator_alias)),
			   "wrote \"%s\", attached %s", name.c_str(), attached());
	}
	fuzz_check(!q()->mq_freeze_depth && !q()->quiesce_depth && !blk_queue_quiesced(q()));

	char page[256] = {};
	std::string shown(page, (size_t)elv_iosched_show(q(), page));
	std::string mark = "[" + std::string(attached()) + "] ";
	fuzz_check(shown.find(mark) != std::string::npos && shown.find('[') == shown.rfind('['), "%s", shown.c_str());
	fuzz_check(shown.size() >= 2 && shown.compare(shown.size() - 2, 2, " \n") == 0);

	fuzz_check(store("none", 4) == 4 && !q()->elevator);
	ktest_run_tasks();
	return 0;
}
