// The USB PHY registry: adding PHYs by type and by device, lookups by
// type, node and phandle with their references, the charger's kind from
// extcon cables or the PHY driver's detection, its currents and limits,
// the announcements to listeners and user space, and the interface mode.
#include "drivers/extcon/extcon_test.h"
#include <zelvo/module.h>
#include <zelvo/usb/phy.h>

using namespace extcontest;

namespace {

// A PHY the test driver adds when it binds: by type (add_type non-zero)
// or by device, with an optional detection routine and VBUS/ID listeners.
struct test_phy {
	// Embedded by value, so the callbacks can get from a usb_phy pointer, or from a notifier
	// inside it, back to the whole test_phy.
	struct usb_phy phy {};
	enum usb_phy_type add_type = USB_PHY_TYPE_UNDEFINED;
	enum usb_phy_charger_kind detected = USB_PHY_CHARGER_SDP;
	bool with_detect = false, with_vbus = false, with_id = false;
	// Starts at 1, which is neither success nor a negative error, so a probe that never ran can't
	// pass for either in add().
	int add_result = 1;
	std::vector<unsigned long> vbus, id;
	// Null until add(). A test that unregisters the device itself must null this or drop the
	// record, or TearDown would unregister it a second time.
	struct platform_device *pdev = nullptr;
	// True while a removal is still due; test_phy_remove() relies on it, so a test that removes
	// the PHY by hand has to clear it.
	bool added = false;
};

test_phy *of_phy(struct usb_phy *phy) { return container_of(phy, test_phy, phy); }

// Reads the answer from the record at each call, so a test can change the detected kind just
// before it sets a charger state.
enum usb_phy_charger_kind test_detect(struct usb_phy *phy) { return of_phy(phy)->detected; }
int test_vbus(struct notifier_block *nb, unsigned long v, void *)
{
	// The notifier sits two levels deep, so the member path phy.vbus_nb leads straight to the
	// test_phy, with no step through of_phy().
	container_of(nb, test_phy, phy.vbus_nb)->vbus.push_back(v);
	return NOTIFY_OK;
}
int test_id(struct notifier_block *nb, unsigned long v, void *)
{
	container_of(nb, test_phy, phy.id_nb)->id.push_back(v);
	return NOTIFY_OK;
}

int test_phy_probe(struct platform_device *pdev)
{
	// The platform data holds a pointer to the record, not the record itself, hence the double
	// dereference; add() stores it that way.
	test_phy *t = *(test_phy **)dev_get_platdata(&pdev->dev);
	t->phy.dev = &pdev->dev;
	t->phy.label = "test-phy";
	// The callbacks must be in place before the PHY is added: the add itself registers the VBUS
	// and ID listeners, and an extcon PHY determines its charger state there too.
	if (t->with_detect)
		t->phy.charger_detect = test_detect;
	if (t->with_vbus)
		t->phy.vbus_nb.notifier_call = test_vbus;
	if (t->with_id)
		t->phy.id_nb.notifier_call = test_id;
	// USB_PHY_TYPE_UNDEFINED is zero and selects the registration by device. The result is kept in
	// the record because platform_device_add() returns 0 even when the probe fails.
	t->add_result = t->add_type ? usb_add_phy(&t->phy, t->add_type) : usb_add_phy_dev(&t->phy);
	t->added = t->add_result == 0;
	return t->add_result;
}
void test_phy_remove(struct platform_device *pdev)
{
	test_phy *t = *(test_phy **)dev_get_platdata(&pdev->dev);
	// Skips a PHY whose add failed or which the test has already removed, so nothing is taken off
	// the registry twice.
	if (t->added)
		usb_remove_phy(&t->phy);
	t->added = false;
}
struct platform_driver test_phy_driver = {
	.probe = test_phy_probe,
	.remove_void = test_phy_remove,
	.driver = {.name = "test-usb-phy"},
};

// What a PHY listener was told: the value, and the currents at that moment.
struct charger_listener {
	struct notifier_block nb {};
	// Grows in step with currents: the entries at the same index come from the same call.
	std::vector<unsigned long> values;
	std::vector<struct usb_phy_charger_current> currents;
	static int call(struct notifier_block *nb, unsigned long v, void *data)
	{
		charger_listener *l = container_of(nb, charger_listener, nb);
		l->values.push_back(v);
		// Copies the whole struct, so later changes to the PHY don't alter what was recorded for
		// this call.
		l->currents.push_back(((struct usb_phy *)data)->chg_cur);
		return NOTIFY_OK;
	}
	// Only the callback is set here. The tests keep listeners on the stack, so each must be off
	// the PHY's chain before it goes out of scope.
	charger_listener() { nb.notifier_call = call; }
};

// Minimum and maximum pairs: 2 to 500 for SDP, 500 to 5000 for DCP, and 1500 to 5000 for both CDP
// and ACA.
const struct usb_phy_charger_current defaults = {2, 500, 500, 5000, 1500, 5000, 1500, 5000};

bool same(const struct usb_phy_charger_current &a, const struct usb_phy_charger_current &b)
{
	return !memcmp(&a, &b, sizeof(a));
}

// Both vectors hold unique_ptrs so that a record keeps its address when the vector grows; the
// registry, the platform data and the references held by tests all point at them.
struct usb_phy_test : extcon_fixture {
	std::vector<std::unique_ptr<test_phy>> phys;
	// PHYs added without a device; removed before the devices go.
	std::vector<std::unique_ptr<struct usb_phy>> plain;
	struct usb_phy &own()
	{
		plain.push_back(std::make_unique<struct usb_phy>());
		return *plain.back();
	}
	// Shared by all tests of the suite and only counted up, so device names don't repeat from one
	// test to the next.
	static inline int next_id;

	static void SetUpTestSuite()
	{
		// The driver is registered once, before any device exists, so that a later
		// platform_device_add() probes at once and add() can return the outcome.
		boot_once(DTB_USB_PHY);
		ASSERT_EQ(platform_driver_register(&test_phy_driver), 0);
	}
	static void TearDownTestSuite() { platform_driver_unregister(&test_phy_driver); }
	void TearDown() override
	{
		// Runs announcements still queued while the PHYs they refer to are alive.
		ktest_run_tasks();
		// The head of a PHY that was never linked still has the null next pointer from its zeroed
		// allocation, so one that was refused, such as c in the first test, is skipped.
		for (auto &p : plain)
			if (p->head.next)
				usb_remove_phy(p.get());
		plain.clear();
		// Unregistering calls test_phy_remove(), which reads the record, so the devices go before
		// phys is cleared. The base teardown comes last because the PHYs may still listen to its
		// extcon providers.
		for (auto &t : phys)
			if (t->pdev)
				platform_device_unregister(t->pdev);
		phys.clear();
		extcon_fixture::TearDown();
	}
	// A PHY device (with the node at path), bound to the test driver.
	test_phy *bind(const char * = nullptr, enum usb_phy_type type = USB_PHY_TYPE_UNDEFINED, bool detect = false)
	{
		// Makes only the record. No device exists until add(), which leaves the test time to set
		// with_vbus, with_id or detected first.
		phys.push_back(std::make_unique<test_phy>());
		test_phy *t = phys.back().get();
		t->add_type = type;
		t->with_detect = detect;
		return t;
	}
	int add(test_phy *t, const char *path = nullptr)
	{
		t->pdev = platform_device_alloc("test-usb-phy", next_id++);
		// The node must be set before the device is added, since the probe looks up the extcon
		// devices through it.
		if (path)
			t->pdev->dev.of_node = oftest::node_at(path);
		// Passes the address and size of the pointer t, so the data is the pointer's own bytes, as
		// the probe expects.
		EXPECT_EQ(platform_device_add_data(t->pdev, &t, sizeof(t)), 0);
		EXPECT_EQ(platform_device_add(t->pdev), 0);
		return t->add_result;
	}
	// The absolute count includes references of the driver core, so tests take a baseline first
	// and compare against that.
	int refcount(test_phy *t) { return kref_read(&t->pdev->dev.kobj.kref); }
};

TEST_F(usb_phy_test, one_phy_per_type_by_type_any_number_by_device)
{
	struct usb_phy &a = own(), &b = own(), &c = own();
	ASSERT_EQ(usb_add_phy(&a, USB_PHY_TYPE_USB2), 0);
	EXPECT_EQ(a.type, USB_PHY_TYPE_USB2);
	{
		KlogCapture log;
		EXPECT_EQ(usb_add_phy(&b, USB_PHY_TYPE_USB2), -EBUSY);
		EXPECT_TRUE(log.contains("transceiver type USB2 PHY already exists")) << log.joined();
		// A refused add leaves the type untouched, which is what lets the same b be added as USB3
		// next.
		EXPECT_EQ(b.type, USB_PHY_TYPE_UNDEFINED);
	}
	ASSERT_EQ(usb_add_phy(&b, USB_PHY_TYPE_USB3), 0);
	{
		KlogCapture log;
		// A type set beforehand marks the PHY as already initialized and makes the add by type
		// fail. It is reset below so that the add by device fails for its missing device instead.
		c.type = USB_PHY_TYPE_USB3;
		c.label = "early";
		EXPECT_EQ(usb_add_phy(&c, USB_PHY_TYPE_UNDEFINED), -EINVAL);
		EXPECT_TRUE(log.contains("not accepting initialized PHY early")) << log.joined();
		c.type = USB_PHY_TYPE_UNDEFINED;
		EXPECT_EQ(usb_add_phy_dev(&c), -EINVAL);
		EXPECT_TRUE(log.contains("no device provided for PHY")) << log.joined();
	}
	EXPECT_STREQ(usb_phy_type_name((enum usb_phy_type)7), "UNKNOWN PHY TYPE");
	EXPECT_STREQ(usb_phy_type_name(USB_PHY_TYPE_USB3), "USB3 PHY");
	// Out-of-range values name the first entry instead of reading past the tables.
	EXPECT_STREQ(usb_phy_charger_state_name((enum usb_phy_charger_state)3), "USB_CHARGER_DEFAULT");
	EXPECT_STREQ(usb_phy_charger_state_name(USB_PHY_CHARGER_ABSENT), "USB_CHARGER_ABSENT");
	EXPECT_STREQ(usb_phy_charger_kind_name((enum usb_phy_charger_kind)5), "USB_CHARGER_UNKNOWN_TYPE");
	EXPECT_STREQ(usb_phy_charger_kind_name(USB_PHY_CHARGER_ACA), "USB_CHARGER_ACA_TYPE");

	// By device, any number of them; they carry the device type "usb_phy".
	test_phy *x = bind(), *y = bind();
	ASSERT_EQ(add(x), 0);
	ASSERT_EQ(add(y), 0);
	ASSERT_NE(x->phy.dev->type, nullptr);
	EXPECT_STREQ(x->phy.dev->type->name, "usb_phy");
	// With neither extcon nor a detection routine, the add leaves the kind unknown and fills in
	// the default currents.
	EXPECT_EQ(x->phy.chg_type, USB_PHY_CHARGER_UNKNOWN);
	EXPECT_TRUE(same(x->phy.chg_cur, defaults));
}

TEST_F(usb_phy_test, lookups_by_type_take_and_drop_references)
{
	// A PHY without a bound driver has no module to pin.
	struct usb_phy &loose = own();
	ASSERT_EQ(usb_add_phy(&loose, USB_PHY_TYPE_USB3), 0);
	// The same error for two reasons: the USB3 PHY is listed but can't be pinned, while no USB2
	// PHY has been added yet.
	EXPECT_EQ(PTR_ERR(usb_get_phy(USB_PHY_TYPE_USB3)), -ENODEV);
	EXPECT_EQ(PTR_ERR(usb_get_phy(USB_PHY_TYPE_USB2)), -ENODEV);

	test_phy *t = bind(nullptr, USB_PHY_TYPE_USB2);
	ASSERT_EQ(add(t), 0);
	int refs = refcount(t);
	struct usb_phy *got = usb_get_phy(USB_PHY_TYPE_USB2);
	ASSERT_EQ(got, &t->phy);
	EXPECT_EQ(refcount(t), refs + 1);
	usb_put_phy(got);
	EXPECT_EQ(refcount(t), refs);
	usb_put_phy(nullptr);

	test_phy *user = bind();
	ASSERT_EQ(add(user), 0);
	struct device *udev = &user->pdev->dev;
	// The managed lookup ties the reference to udev; devm_usb_put_phy() gives it back early,
	// before udev goes.
	ASSERT_EQ(devm_usb_get_phy(udev, USB_PHY_TYPE_USB2), &t->phy);
	EXPECT_EQ(refcount(t), refs + 1);
	EXPECT_EQ(PTR_ERR(devm_usb_get_phy(udev, USB_PHY_TYPE_USB3)), -ENODEV);
	devm_usb_put_phy(udev, &t->phy);
	EXPECT_EQ(refcount(t), refs);
	KlogCapture log;
	// The first put already used up the resource, so this one finds none, logs a warning against
	// udev and leaves the count alone.
	devm_usb_put_phy(udev, &t->phy);
	EXPECT_TRUE(log.contains("test-usb-phy test-usb-phy." + std::to_string(user->pdev->id) +
				 ": couldn't find PHY resource"))
		<< log.joined();

	// Removed, it is found no more.
	usb_remove_phy(&t->phy);
	// The PHY was removed by hand just above, so test_phy_remove() must not do it again when the
	// device goes.
	t->added = false;
	EXPECT_EQ(PTR_ERR(usb_get_phy(USB_PHY_TYPE_USB2)), -ENODEV);
	usb_remove_phy(nullptr);
}

TEST_F(usb_phy_test, lookups_by_node_and_phandle)
{
	provider *ctl = make("controller", {}, "/controller");
	provider *bare = make("bare", {});
	struct device *cdev = &ctl->pdev->dev;
	// A device without a node can't hold a phandle, so this is -EINVAL. Entry 0 of the controller
	// names a usable node with no PHY registered yet, so the next lookup defers, and it succeeds
	// once t is added there.
	EXPECT_EQ(PTR_ERR(devm_usb_get_phy_by_phandle(&bare->pdev->dev, "usb-phy", 0)), -EINVAL);
	EXPECT_EQ(PTR_ERR(devm_usb_get_phy_by_phandle(cdev, "usb-phy", 0)), -EPROBE_DEFER);
	EXPECT_EQ(PTR_ERR(devm_usb_get_phy_by_phandle(cdev, "usb-phy", 1)), -ENODEV) << "a disabled node";
	EXPECT_EQ(PTR_ERR(devm_usb_get_phy_by_phandle(cdev, "usb-phy", 2)), -ENODEV) << "no such entry";
	EXPECT_EQ(PTR_ERR(devm_usb_get_phy_by_phandle(cdev, "other-phy", 0)), -ENODEV);

	// Detection is needed here, because without a routine the charger state set below would be
	// ignored and the listener would hear nothing.
	test_phy *t = bind(nullptr, USB_PHY_TYPE_UNDEFINED, true);
	ASSERT_EQ(add(t, "/phy-plain"), 0);
	int refs = refcount(t);
	ASSERT_EQ(devm_usb_get_phy_by_phandle(cdev, "usb-phy", 0), &t->phy);
	EXPECT_EQ(refcount(t), refs + 1);

	// A listener given with the node hears the charger until released.
	charger_listener l;
	ASSERT_EQ(devm_usb_get_phy_by_node(cdev, oftest::node_at("/phy-plain"), &l.nb), &t->phy);
	EXPECT_EQ(refcount(t), refs + 2);
	usb_phy_set_charger_state(&t->phy, USB_PHY_CHARGER_PRESENT);
	ktest_run_tasks();
	// The record's default kind is SDP, whose default maximum is 500, and that maximum is the
	// value announced.
	EXPECT_EQ(l.values, std::vector<unsigned long>{500});
	// Drops both lookups at once, the references as well as the listener's registration, so the
	// count falls by two to the baseline.
	devres_release_everything(cdev);
	EXPECT_EQ(refcount(t), refs);
	usb_phy_set_charger_state(&t->phy, USB_PHY_CHARGER_ABSENT);
	ktest_run_tasks();
	EXPECT_EQ(l.values.size(), 1u);
}

TEST_F(usb_phy_test, charger_current_is_limited_and_announced_on_each_change)
{
	test_phy *t = bind(nullptr, USB_PHY_TYPE_UNDEFINED, true);
	ASSERT_EQ(add(t), 0);
	struct usb_phy *phy = &t->phy;
	charger_listener l;
	ASSERT_EQ(atomic_notifier_chain_register(&phy->notifier, &l.nb), 0);
	// Nonzero start values show that the zeros below were really written by the call.
	unsigned int min = 9, max = 9;

	// Unknown kind: no currents, nothing stored.
	usb_phy_get_charger_current(phy, &min, &max);
	EXPECT_EQ(min, 0u);
	EXPECT_EQ(max, 0u);
	usb_phy_set_charger_current(phy, 100);
	EXPECT_TRUE(same(phy->chg_cur, defaults));

	// The request is compared with the stored maximum before it is limited. With 900 stored for
	// SDP, a request of 901 differs, is cut back to 900 and is announced again. Only the upper end
	// is limited: ACA stores 100 although its minimum is 1500. Stored values carry over from row
	// to row, so the order matters.
	struct {
		enum usb_phy_charger_kind kind;
		unsigned int min, set, stored;
	} cases[] = {
		{USB_PHY_CHARGER_SDP, 2, 900, 900},   {USB_PHY_CHARGER_SDP, 2, 901, 900},
		{USB_PHY_CHARGER_SDP, 2, 1500, 900},  {USB_PHY_CHARGER_SDP, 2, 1500, 900},
		{USB_PHY_CHARGER_DCP, 500, 4000, 4000}, {USB_PHY_CHARGER_DCP, 500, 5000, 5000},
		{USB_PHY_CHARGER_DCP, 500, 4000, 4000}, {USB_PHY_CHARGER_DCP, 500, 5001, 5000},
		{USB_PHY_CHARGER_CDP, 1500, 4999, 4999}, {USB_PHY_CHARGER_CDP, 1500, 7000, 5000},
		{USB_PHY_CHARGER_ACA, 1500, 100, 100},  {USB_PHY_CHARGER_ACA, 1500, 5001, 5000},
	};
	// State and kind are written directly to bypass detection. The state has to be PRESENT, since
	// listeners hear 0 when absent and nothing in the default state.
	phy->chg_state = USB_PHY_CHARGER_PRESENT;
	for (auto &c : cases) {
		phy->chg_type = c.kind;
		l.values.clear();
		usb_phy_set_charger_current(phy, c.set);
		usb_phy_get_charger_current(phy, &min, &max);
		EXPECT_EQ(min, c.min) << c.kind << " " << c.set;
		EXPECT_EQ(max, c.stored) << c.kind << " " << c.set;
		ktest_run_tasks();
		EXPECT_EQ(l.values, std::vector<unsigned long>{c.stored}) << "queued again: " << c.kind << " " << c.set;
	}
	// An equal value changes nothing and queues nothing.
	l.values.clear();
	// The last row left ACA selected with 5000 stored, so this request equals the stored maximum.
	usb_phy_set_charger_current(phy, 5000);
	ktest_run_tasks();
	EXPECT_TRUE(l.values.empty());
	atomic_notifier_chain_unregister(&phy->notifier, &l.nb);
}

TEST_F(usb_phy_test, charger_state_detects_the_kind_and_absent_restores_the_defaults)
{
	// Without a detection routine a state is not taken.
	test_phy *blind = bind();
	ASSERT_EQ(add(blind), 0);
	usb_phy_set_charger_state(&blind->phy, USB_PHY_CHARGER_PRESENT);
	EXPECT_EQ(blind->phy.chg_state, USB_PHY_CHARGER_DEFAULT);

	test_phy *t = bind(nullptr, USB_PHY_TYPE_UNDEFINED, true);
	ASSERT_EQ(add(t), 0);
	struct usb_phy *phy = &t->phy;
	charger_listener l;
	ASSERT_EQ(atomic_notifier_chain_register(&phy->notifier, &l.nb), 0);
	// Has to be set before the state, because the change to PRESENT is what calls the detection
	// routine.
	t->detected = USB_PHY_CHARGER_DCP;
	usb_phy_set_charger_state(phy, USB_PHY_CHARGER_PRESENT);
	EXPECT_EQ(phy->chg_type, USB_PHY_CHARGER_DCP);
	ktest_run_tasks();
	EXPECT_EQ(l.values, std::vector<unsigned long>{5000});
	// Exactly one uevent also shows that the refused state of the blind PHY sent none.
	ASSERT_EQ(uevents.size(), 1u);
	EXPECT_EQ(uevents[0].object, dev_name(phy->dev));

	// The uevent's variables.
	auto *env = (struct kobj_uevent_env *)kzalloc(sizeof(struct kobj_uevent_env), GFP_KERNEL);
	// The environment is zeroed, so the index starts at 0 and the two variables land in slots 0
	// and 1.
	ASSERT_EQ(phy->dev->type->uevent(phy->dev, env), 0);
	ASSERT_EQ(env->envp_idx, 2);
	EXPECT_STREQ(env->envp[0], "USB_CHARGER_STATE=USB_CHARGER_PRESENT");
	EXPECT_STREQ(env->envp[1], "USB_CHARGER_TYPE=USB_CHARGER_DCP_TYPE");
	kfree(env);

	// The same state again is no change.
	usb_phy_set_charger_state(phy, USB_PHY_CHARGER_PRESENT);
	ktest_run_tasks();
	EXPECT_EQ(l.values.size(), 1u);

	// Absent: every current back to its default before the listeners hear 0.
	phy->chg_cur = {1, 2, 3, 4, 5, 6, 7, 8};
	usb_phy_set_charger_state(phy, USB_PHY_CHARGER_ABSENT);
	// The kind is reset within the call itself; listeners and user space hear of it only when the
	// queued work runs.
	EXPECT_EQ(phy->chg_type, USB_PHY_CHARGER_UNKNOWN);
	ktest_run_tasks();
	ASSERT_EQ(l.values, (std::vector<unsigned long>{5000, 0}));
	// Index 1 is the call for the absent state. Its snapshot shows that the planted values 1 to 8
	// were gone before the listener ran.
	EXPECT_TRUE(same(l.currents[1], defaults));
	EXPECT_EQ(uevents.size(), 2u);
	env = (struct kobj_uevent_env *)kzalloc(sizeof(struct kobj_uevent_env), GFP_KERNEL);
	ASSERT_EQ(phy->dev->type->uevent(phy->dev, env), 0);
	EXPECT_STREQ(env->envp[0], "USB_CHARGER_STATE=USB_CHARGER_ABSENT");
	EXPECT_STREQ(env->envp[1], "USB_CHARGER_TYPE=USB_CHARGER_UNKNOWN_TYPE");
	kfree(env);

	// A state with no meaning is reported and announced to no one.
	KlogCapture log;
	// The call accepts this state; the queued work is what rejects it, so the message appears only
	// after the tasks have run.
	usb_phy_set_charger_state(phy, USB_PHY_CHARGER_DEFAULT);
	ktest_run_tasks();
	EXPECT_EQ(l.values.size(), 2u);
	EXPECT_EQ(uevents.size(), 2u);
	EXPECT_TRUE(log.contains("Unknown USB charger state: 0")) << log.joined();

	usb_phy_set_event(phy, 3);
	EXPECT_EQ(phy->last_event, 3u);
	atomic_notifier_chain_unregister(&phy->notifier, &l.nb);
}

TEST_F(usb_phy_test, extcon_cables_give_the_kind_in_their_order)
{
	// Until the port's provider registers, the PHY cannot be added.
	test_phy *early = bind();
	EXPECT_EQ(add(early, "/phy-extcon"), -EPROBE_DEFER);

	provider *port = registered("usb-port", {EXTCON_CABLE_DCP, EXTCON_CABLE_SDP, EXTCON_CABLE_CDP,
						 EXTCON_CABLE_ACA, EXTCON_CABLE_USB},
				    "/usb-port");
	test_phy *t = bind();
	KlogCapture log;
	ASSERT_EQ(add(t, "/phy-extcon"), 0);
	EXPECT_TRUE(log.contains("No separate ID extcon device")) << log.joined();
	struct usb_phy *phy = &t->phy;
	EXPECT_EQ(phy->edev, port->edev);
	EXPECT_EQ(phy->id_edev, nullptr);
	// Determined once at the add: nothing attached.
	EXPECT_EQ(phy->chg_state, USB_PHY_CHARGER_ABSENT);
	charger_listener l;
	ASSERT_EQ(atomic_notifier_chain_register(&phy->notifier, &l.nb), 0);

	// The order is SDP, CDP, DCP, ACA, and the first one attached wins. The synced cable only
	// triggers the evaluation: with SDP and DCP attached, a sync of DCP still gives SDP.
	struct {
		std::vector<unsigned int> attached;
		unsigned int synced;
		enum usb_phy_charger_kind kind;
	} cases[] = {
		{{EXTCON_CABLE_SDP, EXTCON_CABLE_DCP}, EXTCON_CABLE_DCP, USB_PHY_CHARGER_SDP},
		{{EXTCON_CABLE_DCP, EXTCON_CABLE_CDP}, EXTCON_CABLE_DCP, USB_PHY_CHARGER_CDP},
		{{EXTCON_CABLE_DCP, EXTCON_CABLE_ACA}, EXTCON_CABLE_ACA, USB_PHY_CHARGER_DCP},
		{{EXTCON_CABLE_ACA}, EXTCON_CABLE_ACA, USB_PHY_CHARGER_ACA},
		{{EXTCON_CABLE_USB}, EXTCON_CABLE_SDP, USB_PHY_CHARGER_UNKNOWN},
	};
	for (auto &c : cases) {
		// Setting a state without a sync tells no listener, so the PHY sees the finished
		// combination once, at the extcon_sync() below.
		for (unsigned int cable : {EXTCON_CABLE_SDP, EXTCON_CABLE_DCP, EXTCON_CABLE_CDP, EXTCON_CABLE_ACA,
					   EXTCON_CABLE_USB})
			ASSERT_EQ(extcon_set_state(port->edev, cable, false), 0);
		for (unsigned int cable : c.attached)
			ASSERT_EQ(extcon_set_state(port->edev, cable, true), 0);
		ASSERT_EQ(extcon_sync(port->edev, c.synced), 0);
		EXPECT_EQ(phy->chg_type, c.kind) << c.attached[0];
		bool present = c.kind != USB_PHY_CHARGER_UNKNOWN;
		EXPECT_EQ(phy->chg_state, present ? USB_PHY_CHARGER_PRESENT : USB_PHY_CHARGER_ABSENT);
	}
	// A sync of the USB cable alone tells the PHY nothing: it listens to chargers.
	phy->chg_type = USB_PHY_CHARGER_DCP;
	// SDP is attached but not yet synced, so the DCP planted above must survive the sync of USB
	// and give way to SDP only at the sync of SDP.
	ASSERT_EQ(extcon_set_state(port->edev, EXTCON_CABLE_SDP, true), 0);
	ASSERT_EQ(extcon_sync(port->edev, EXTCON_CABLE_USB), 0);
	EXPECT_EQ(phy->chg_type, USB_PHY_CHARGER_DCP);
	ASSERT_EQ(extcon_sync(port->edev, EXTCON_CABLE_SDP), 0);
	EXPECT_EQ(phy->chg_type, USB_PHY_CHARGER_SDP);
	ktest_run_tasks();
	// The tasks run only here, after all the rows, so just the last value is checked: the default
	// maximum of SDP.
	EXPECT_EQ(l.values.back(), 500u);
	atomic_notifier_chain_unregister(&phy->notifier, &l.nb);
	// The PHY is taken down while the port is still there, and the device goes before its record.
	// The record is at index 1; early, at index 0, is left to TearDown.
	platform_device_unregister(t->pdev);
	t->pdev = nullptr;
	phys.erase(phys.begin() + 1);
}

TEST_F(usb_phy_test, vbus_and_id_listeners_go_to_their_cables)
{
	provider *port = registered("usb-port", {EXTCON_CABLE_USB, EXTCON_CABLE_USB_HOST}, "/usb-port");
	provider *idp = registered("id-port", {EXTCON_CABLE_USB_HOST}, "/id-port");
	test_phy *t = bind();
	t->with_vbus = t->with_id = true;
	ASSERT_EQ(add(t, "/phy-extcon-id"), 0);
	EXPECT_EQ(t->phy.id_edev, idp->edev);
	// The host cable is raised on both devices, but a single entry in id shows that only the
	// separate one reached the ID listener.
	ASSERT_EQ(extcon_set_state_sync(port->edev, EXTCON_CABLE_USB, true), 0);
	ASSERT_EQ(extcon_set_state_sync(port->edev, EXTCON_CABLE_USB_HOST, true), 0);
	ASSERT_EQ(extcon_set_state_sync(idp->edev, EXTCON_CABLE_USB_HOST, true), 0);
	EXPECT_EQ(t->vbus, std::vector<unsigned long>{1});
	EXPECT_EQ(t->id, std::vector<unsigned long>{1}) << "the separate ID device only";
	EXPECT_EQ(t->phy.type_nb.notifier_call, nullptr) << "no charger listener with a VBUS one";
	platform_device_unregister(t->pdev);
	t->pdev = nullptr;

	// Without a separate one, the ID listener goes to the port's device.
	test_phy *u = bind();
	u->with_vbus = u->with_id = true;
	ASSERT_EQ(add(u, "/phy-extcon"), 0);
	// The host cable has been attached since the first half, so detaching it is a real change, and
	// the only one u hears.
	ASSERT_EQ(extcon_set_state_sync(port->edev, EXTCON_CABLE_USB_HOST, false), 0);
	EXPECT_EQ(u->id, std::vector<unsigned long>{0});
	platform_device_unregister(u->pdev);
	u->pdev = nullptr;
	phys.clear();
}

TEST_F(usb_phy_test, listener_registration_failures_abort_the_add)
{
	// Each row leaves out one cable that its listeners need, so exactly one registration fails. In
	// the last row USB serves the VBUS listener, and only the ID listener lacks its host cable.
	struct {
		std::vector<unsigned int> cables;
		bool vbus, id;
		const char *message;
	} cases[] = {
		{{EXTCON_CABLE_USB_HOST}, true, false, "register VBUS notifier failed"},
		{{EXTCON_CABLE_CDP, EXTCON_CABLE_DCP, EXTCON_CABLE_ACA}, false, false, "register extcon USB SDP failed."},
		{{EXTCON_CABLE_SDP, EXTCON_CABLE_DCP, EXTCON_CABLE_ACA}, false, false, "register extcon USB CDP failed."},
		{{EXTCON_CABLE_SDP, EXTCON_CABLE_CDP, EXTCON_CABLE_ACA}, false, false, "register extcon USB DCP failed."},
		{{EXTCON_CABLE_SDP, EXTCON_CABLE_CDP, EXTCON_CABLE_DCP}, false, false, "register extcon USB ACA failed."},
		{{EXTCON_CABLE_USB}, true, true, "register ID notifier failed"},
	};
	for (auto &c : cases) {
		provider *port = registered("usb-port", c.cables, "/usb-port");
		test_phy *t = bind();
		t->with_vbus = c.vbus;
		t->with_id = c.id;
		KlogCapture log;
		EXPECT_EQ(add(t, "/phy-extcon"), -EINVAL) << c.message;
		EXPECT_TRUE(log.contains(c.message)) << log.joined();
		// The failed add must leave added false, so that unregistering the device doesn't remove a
		// PHY that was never registered.
		EXPECT_FALSE(t->added);
		// Everything is undone within the loop, the device before its record and the provider
		// last, because the next row registers a new provider at the same node.
		platform_device_unregister(t->pdev);
		phys.clear();
		providers.clear();
		(void)port;
	}
}

TEST_F(usb_phy_test, interface_mode_is_an_exact_name)
{
	struct {
		const char *path;
		enum usb_phy_interface mode;
	} cases[] = {
		{"/phy-plain", USB_PHY_INTERFACE_ULPI}, {"/phy-caps", USB_PHY_INTERFACE_UNKNOWN},
		{"/phy-empty", USB_PHY_INTERFACE_UNKNOWN}, {"/phy-hsic", USB_PHY_INTERFACE_HSIC},
		{"/phy-off", USB_PHY_INTERFACE_UNKNOWN},
	};
	// A lookup that finds no mode reports USB_PHY_INTERFACE_UNKNOWN rather than a negative error,
	// so callers have to compare against that value.
	for (auto &c : cases)
		EXPECT_EQ(of_usb_get_phy_mode(oftest::node_at(c.path)), c.mode) << c.path;
}

} // namespace
