#pragma once
// The values App keeps for remote access: the attempt diagnostics.
#include "direct/diagnostics.hpp"
