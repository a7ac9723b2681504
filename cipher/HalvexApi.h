// The two functions Cryvane imports from the outside library Halvex: one 8-byte block in, one out,
// the key area passed by address; pDes08D_T undoes pDes08E_T under the same key.
#pragma once

#include "cipher/CryvaneApi.h"

extern "C" {
CRYVANE_EXPORT int CRYVANE_CALL pDes08E_T(unsigned char* output, unsigned char* input, unsigned char* key);
CRYVANE_EXPORT int CRYVANE_CALL pDes08D_T(unsigned char* output, unsigned char* input, unsigned char* key);
}
