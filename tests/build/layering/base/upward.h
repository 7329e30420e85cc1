// A base header that reaches up into the cloud layer: the layer check must refuse it.
#pragma once
#include "cloud/storage.h"
