// Includes the lower layer with angle brackets.
#pragma once

#include <low/low.h>
