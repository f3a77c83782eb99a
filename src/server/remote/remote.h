// Remote access (src/server/remote): web push to the user's phones. push.h owns this PC's
// VAPID key, the subscription record a device registers, the encryption of one message for
// one subscription and its delivery to the push service; push_events.h decides after every
// publication which events of the conversations become notifications and sends them on
// tracked tasks of their own.
#pragma once

#include "server/remote/push.h"
#include "server/remote/push_events.h"
