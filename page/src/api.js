// Requests to the server's HTTP API. Every failure becomes an ApiError carrying the
// server's own message ({"error": ...}) and status.
import * as T from "./texts.js";

export class ApiError extends Error {
  constructor(status, message, body = null) {
    super(message);
    this.status = status;
    this.body = body; // the server's whole answer, when it was JSON
  }
}

export async function api(method, path, body) {
  const init = { method, credentials: "same-origin", cache: "no-store", headers: {} };
  if (body !== undefined) {
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  let res;
  try {
    res = await fetch(path, init);
  } catch {
    throw new ApiError(0, T.OFFLINE);
  }
  let data = null;
  if ((res.headers.get("Content-Type") || "").startsWith("application/json")) {
    try {
      data = await res.json();
    } catch {
      data = null;
    }
  }
  if (!res.ok) {
    const message = data && typeof data.error === "string" && data.error ? data.error : "";
    throw new ApiError(res.status, message || `${T.REQUEST_FAILED} (${res.status})`, data);
  }
  return data;
}

export const get = (path) => api("GET", path);
export const post = (path, body = {}) => api("POST", path, body);

// The path of one conversation action.
export function sessionPath(id, action) {
  return `/api/sessions/${encodeURIComponent(id)}${action ? "/" + action : ""}`;
}

// A fresh client id for a message (the server drops a repeated one).
export function clientId() {
  if (globalThis.crypto?.randomUUID) return crypto.randomUUID();
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}
