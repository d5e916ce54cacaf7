#include "app/mcp_server.h"
