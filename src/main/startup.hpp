#pragma once

struct Args;

// The server: start-up, serving until shutdown, the drain. Returns the exit status.
int run_server(const Args& args);
