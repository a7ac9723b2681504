// Calling convention and visibility of the exported functions of Cryvane and Halvex: __stdcall on
// 32-bit Windows, the platform's default elsewhere.
#pragma once

#if defined(_WIN32)
#define CRYVANE_CALL __stdcall
#define CRYVANE_EXPORT
#else
#define CRYVANE_CALL
#define CRYVANE_EXPORT __attribute__((visibility("default")))
#endif
