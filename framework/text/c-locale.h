// The process-wide "C" locale object for the locale-taking C functions (strtod_l, uselocale).
// Created once on first use and never freed; safe to call from any thread.
#pragma once

#include <locale.h>

namespace kvz {

locale_t cLocale();

}  // namespace kvz
