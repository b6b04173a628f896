// Cable state and property calls on a registered connector, with cable
// and property ids from outside: the input picks the connector's cables
// (up to eight named kinds, repeats allowed) and two mutual-exclusion
// masks (equal ones are refused), then a run of calls, each with its cable id (a byte, or a whole
// word), property id and value.
//
// Invariants: every call answers 0, 1 or a negative error number, and
// exactly what a plain model of the connector answers (index by first
// match, properties by type and capability, exclusion masks, detaching
// clearing the cable's values); a sync tells the all-cables listener the
// cable's state; the state file lists every cable with its state; the
// connector is registered and taken down again each input and nothing is
// left allocated.
#include <functional>
#include <string>

#include "fuzz.h"

#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/extcon.h>
#include <zelvo/notifier.h>
#include <zelvo/platform_device.h>

void ktest_vfs_boot();
void ktest_vfs_settle();
void ktest_sched_boot();

namespace {

struct platform_device *parent;

// The connector as the calls should see it.
struct model {
	std::vector<unsigned int> cables;
	std::vector<u32> masks;
	u32 state = 0;
	// By cable index: USB 0..2, charger 50, jack 100, display 150..151.
	struct cable {
		s32 values[7] = {};
		bool caps[7] = {};
	};
	std::vector<cable> per;

	int index(unsigned int id) const
	{
		for (size_t i = 0; i < cables.size(); i++)
			if (cables[i] == id)
				return (int)i;
		return -EINVAL;
	}
	static u8 type(unsigned int id) { return id < EXTCON_CABLE_SLOTS ? extcon_cable_kinds.slot[id].type : 0; }
	// The property's slot 0..6 and its type, or -1.
	static int slot(unsigned int prop, u8 *t)
	{
		if (prop <= 2)
			return *t = EXTCON_KIND_USB, (int)prop;
		if (prop == 50)
			return *t = EXTCON_KIND_CHARGER, 3;
		if (prop == 100)
			return *t = EXTCON_KIND_JACK, 4;
		if (prop == 150 || prop == 151)
			return *t = EXTCON_KIND_DISPLAY, 5 + (int)(prop - 150);
		return -1;
	}
	// The cable index after the property check, or -EINVAL.
	int prop_index(unsigned int id, unsigned int prop, int *s) const
	{
		u8 t;
		*s = slot(prop, &t);
		if (*s < 0 || !(type(id) & t))
			return -EINVAL;
		return index(id);
	}
	int get_state(unsigned int id) const
	{
		int i = index(id);
		return i < 0 ? i : (int)(state >> i & 1);
	}
	int set_state(unsigned int id, bool attached)
	{
		int i = index(id);
		if (i < 0)
			return i;
		if ((bool)(state >> i & 1) == attached)
			return 0;
		u32 next = attached ? state | 1u << i : state & ~(1u << i);
		for (u32 m : masks)
			if (__builtin_popcount(next & m) > 1)
				return -EPERM;
		if (!attached) {
			// Every type the id carries loses its values.
			u8 t = type(id);
			for (int s = 0; s < 7; s++) {
				u8 st;
				static const unsigned int props[] = {0, 1, 2, 50, 100, 150, 151};
				slot(props[s], &st);
				if (t & st)
					per[i].values[s] = 0;
			}
		}
		state = next;
		return 0;
	}
};

struct listener {
	struct notifier_block nb {};
	unsigned int calls = 0;
	unsigned long last = ~0ul;
	void *data = nullptr;
	static int call(struct notifier_block *nb, unsigned long value, void *data)
	{
		listener *l = container_of(nb, listener, nb);
		l->calls++;
		l->last = value;
		l->data = data;
		return NOTIFY_OK;
	}
	listener() { nb.notifier_call = call; }
};

void check(int got, int want, const char *what, unsigned int id, unsigned int prop)
{
	fuzz_check(got == 0 || got == 1 || (got < 0 && got >= -MAX_ERRNO), "%s: %d", what, got);
	fuzz_check(got == want, "%s(id %u, prop %u): %d, expected %d", what, id, prop, got, want);
}

std::string state_file(struct extcon_dev *edev)
{
	const struct attribute_group *g = edev->dev.dev_class->dev_groups[0];
	for (struct attribute **a = g->attrs; *a; a++) {
		if (strcmp((*a)->name, "state"))
			continue;
		std::string page(PAGE_SIZE, '\0');
		struct device_attribute *da = container_of(*a, struct device_attribute, attr);
		ssize_t n = da->show(&edev->dev, da, page.data());
		fuzz_check(n >= 0 && n < (ssize_t)PAGE_SIZE);
		page.resize((size_t)n);
		return page;
	}
	fuzz_check(false, "no state file");
	return {};
}

void run(fuzz::Input &in)
{
	model m;
	unsigned int n = in.u8() % 9;
	for (unsigned int i = 0; i < n; i++)
		m.cables.push_back(extcon_named_cables[1 + in.u8() % 29].id);
	std::vector<unsigned int> supported = m.cables;
	supported.push_back(EXTCON_CABLE_NONE);
	m.per.resize(n);
	for (int i = 0; i < 2; i++)
		if (u32 mask = in.u8())
			m.masks.push_back(mask);
	std::vector<u32> masks = m.masks;
	masks.push_back(0);

	struct extcon_dev *edev = extcon_dev_allocate(supported.data());
	fuzz_check(!IS_ERR(edev));
	edev->dev.parent = &parent->dev;
	if (!m.masks.empty())
		edev->mutually_exclusive = masks.data();
	int err = extcon_dev_register(edev);
	if (err) {
		// Two equal masks would make two files of one name: refused, and
		// everything built for them freed.
		fuzz_check(err < 0 && m.masks.size() == 2 && m.masks[0] == m.masks[1], "registration: %d", err);
		extcon_dev_free(edev);
		ktest_vfs_settle();
		return;
	}
	listener all;
	fuzz_check(extcon_register_notifier_all(edev, &all.nb) == 0);

	while (in.n) {
		uint8_t op = in.u8();
		unsigned int id = op & 0x80 ? in.u32() : in.u8();
		unsigned int prop = in.u8();
		s32 value = (s32)in.u32();
		int want, got, s, i;
		bool attached = op & 0x40;
		bool sync = false;

		switch (op & 0x0f) {
		case 0:
			check(extcon_get_state(edev, id), m.get_state(id), "get_state", id, prop);
			break;
		case 1:
		case 2:
			want = m.set_state(id, attached);
			got = (op & 0x0f) == 1 ? extcon_set_state(edev, id, attached)
					       : extcon_set_state_sync(edev, id, attached);
			check(got, want, "set_state", id, prop);
			sync = (op & 0x0f) == 2 && want >= 0;
			break;
		case 3:
			check(extcon_sync(edev, id), m.index(id) < 0 ? -EINVAL : 0, "sync", id, prop);
			sync = m.index(id) >= 0;
			break;
		case 4: {
			s32 v = 0x5a5a5a5a;
			i = m.prop_index(id, prop, &s);
			want = i < 0 ? i : !m.per[i].caps[s] ? -EPERM : 0;
			check(extcon_get_property(edev, id, prop, &v), want, "get_property", id, prop);
			s32 expect = want == 0 && (m.state >> i & 1) ? m.per[i].values[s] : 0;
			fuzz_check(v == expect, "property %u of %u: %d, expected %d", prop, id, v, expect);
			break;
		}
		case 5:
		case 6:
			i = m.prop_index(id, prop, &s);
			want = i < 0 ? i : !m.per[i].caps[s] ? -EPERM : 0;
			if (!want)
				m.per[i].values[s] = value;
			got = (op & 0x0f) == 5 ? extcon_set_property(edev, id, prop, value)
					       : extcon_set_property_sync(edev, id, prop, value);
			check(got, want, "set_property", id, prop);
			sync = (op & 0x0f) == 6 && want == 0;
			break;
		case 7:
			i = m.prop_index(id, prop, &s);
			check(extcon_get_property_capability(edev, id, prop), i < 0 ? i : m.per[i].caps[s],
			      "get_property_capability", id, prop);
			break;
		case 8:
			i = m.prop_index(id, prop, &s);
			if (i >= 0)
				m.per[i].caps[s] = true;
			check(extcon_set_property_capability(edev, id, prop), i < 0 ? i : 0, "set_property_capability",
			      id, prop);
			break;
		default: {
			std::string want_file;
			if (m.cables.empty())
				want_file = std::to_string(m.state) + "\n";
			for (size_t c = 0; c < m.cables.size(); c++)
				want_file += std::string(extcon_cable_kinds.slot[m.cables[c]].name) + "=" +
					     std::to_string(m.state >> c & 1) + "\n";
			fuzz_check(state_file(edev) == want_file, "state file %s", state_file(edev).c_str());
			break;
		}
		}
		if (sync) {
			fuzz_check(all.last == (unsigned long)m.get_state(id) && all.data == edev, "told %lu",
				   all.last);
			all.last = ~0ul;
		} else {
			fuzz_check(all.last == ~0ul, "a listener told without a sync");
		}
	}

	fuzz_check(extcon_unregister_notifier_all(edev, &all.nb) == 0);
	extcon_dev_unregister(edev);
	extcon_dev_free(edev);
	// What the directories' removal frees after a grace period.
	ktest_vfs_settle();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	ktest_vfs_boot();
	device_model_init();
	platform_core_init();
	ktest_sched_boot();
	fuzz_check(extcon_class_init() == 0);
	parent = platform_device_register_simple("extcon-fuzz", -1, nullptr, 0);
	fuzz_check(!IS_ERR(parent));
	// The first registration makes what every later one reuses (the id allocator's tree).
	static const uint8_t first[] = {1, 0};
	fuzz::Input in(first, sizeof(first));
	run(in);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	ktest_vfs_settle();
	fuzz::NoLeaks no_leaks;
	fuzz::Input in(data, size);
	run(in);
	return 0;
}
