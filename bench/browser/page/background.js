// Firefox refuses a driver's navigation to a moz-extension:// page, so the add-on opens its
// own benchmark page once it is installed.
browser.tabs.create({ url: browser.runtime.getURL('bench.html') });
