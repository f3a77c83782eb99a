// The host link library (src/hostlink): this PC's relay identity (`LoadIdentity`) and the
// `Link` that keeps the PC reachable through the relay. The link holds one control
// connection, proves the host id by signing the relay's challenge, and serves the tunnel
// as the Noise responder on every channel the relay announces, reconnecting with a growing
// pause after each loss.
#pragma once

#include "hostlink/identity.h"
#include "hostlink/link.h"
