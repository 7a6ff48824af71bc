// Filled in by its own part of the web client; loaded in the page's fixed order.
