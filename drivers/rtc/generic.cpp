// The platform clock: a "rtc-generic" device whose platform data is the
// operation table of a clock the platform code reaches itself (the board's
// time-of-day hooks) becomes an RTC class device.
#include <zelvo/err.h>
#include <zelvo/init.h>
#include <zelvo/module.h>
#include <zelvo/platform_device.h>
#include <zelvo/rtc.h>

static int rtc_generic_probe(struct platform_device *pdev)
{
	const struct rtc_driver_ops *ops = (const struct rtc_driver_ops *)dev_get_platdata(&pdev->dev);
	struct rtc_device *rtc = devm_rtc_device_register(&pdev->dev, "rtc-generic", ops, THIS_MODULE);

	if (IS_ERR(rtc))
		return (int)PTR_ERR(rtc);
	platform_set_drvdata(pdev, rtc);
	return 0;
}

static struct platform_driver rtc_generic_driver = {
	.probe = nullptr,
	.remove = nullptr,
	.remove_void = nullptr,
	.shutdown = nullptr,
	.suspend = nullptr,
	.resume = nullptr,
	.driver = {.name = "rtc-generic"},
	.id_table = nullptr,
};

// Only devices present at start-up: the platform code makes its device earlier.
int rtc_generic_init(void) { return platform_driver_probe(&rtc_generic_driver, rtc_generic_probe); }
device_initcall(rtc_generic_init);
