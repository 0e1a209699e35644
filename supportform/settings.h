// The settings live in frame/settings.h; this name stays only until its last two includers
// (the host's main and the masking handler test) name that header.
#pragma once

#include "frame/settings.h"
