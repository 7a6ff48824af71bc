// Loaded at run time by the personalisation script; filled in with it.
