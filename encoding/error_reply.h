// Interim name of reply_envelope.h, until the last users include it by its own name.
#pragma once
#include "reply_envelope.h"
