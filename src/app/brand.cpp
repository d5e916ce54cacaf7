#include "app/brand.h"
