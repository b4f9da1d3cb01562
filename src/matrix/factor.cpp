#include "orbek.h"
