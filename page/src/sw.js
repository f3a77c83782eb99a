// The service worker that shows this server's web push notes (title, body, tag and the
// conversation they are about) and opens that conversation when one is clicked. A note
// that clears a conversation closes its notifications instead.
import * as T from "./texts.js";

function note(event) {
  try {
    const data = event.data?.json();
    return data && typeof data === "object" ? data : {};
  } catch {
    return {};
  }
}

function str(value) {
  return typeof value === "string" ? value : "";
}

async function show(data) {
  const clear = str(data.clear);
  if (clear) {
    for (const n of await self.registration.getNotifications()) {
      if (n.data?.sessionId === clear) n.close();
    }
    return;
  }
  const sessionId = str(data.sessionId);
  await self.registration.showNotification(str(data.title) || T.APP_NAME, {
    body: str(data.body),
    tag: str(data.tag) || (sessionId ? "session:" + sessionId : ""),
    data: { sessionId },
    icon: "/icon.svg",
  });
}

self.addEventListener("push", (event) => event.waitUntil(show(note(event))));

self.addEventListener("notificationclick", (event) => {
  event.notification.close();
  const sessionId = str(event.notification.data?.sessionId);
  const target = new URL(sessionId ? "/#/c/" + encodeURIComponent(sessionId) : "/", self.location.origin).href;
  event.waitUntil(
    (async () => {
      for (const client of await self.clients.matchAll({ type: "window", includeUncontrolled: true })) {
        if (new URL(client.url).origin === self.location.origin && "focus" in client) {
          await client.focus();
          if ("navigate" in client) return client.navigate(target).catch(() => {});
          return undefined;
        }
      }
      return self.clients.openWindow(target);
    })(),
  );
});

self.addEventListener("install", () => self.skipWaiting());
self.addEventListener("activate", (event) => event.waitUntil(self.clients.claim()));
