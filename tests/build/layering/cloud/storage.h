// A cloud header that uses base: allowed.
#pragma once
#include "base/upward.h"
