#include "app/credential_store.h"
