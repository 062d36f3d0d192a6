#include <stdio.h>

#include "console.h"
