#include "server/workspace/attachments.h"
