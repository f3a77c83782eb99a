// Remote access (src/server/remote): reaching this PC's server from elsewhere and the user's
// other PCs from here. relay_link.h runs the host link that serves the server's HTTP handler
// and state feed through the relay's tunnel; my_pcs.h keeps the account's PC list and pairs
// two PCs over the tunnel; pc_proxy.h opens a window onto a paired PC through a small proxy on
// 127.0.0.1; pc_messages.h carries messages between the agents of paired PCs through an
// outbox; push.h and push_events.h send the user's phones web push notifications of what
// needs them.
#pragma once
