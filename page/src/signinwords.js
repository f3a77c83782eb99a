// The server's words about an agent's sign-in, as the page shows them. They name a button
// "Claude 다시 연결" or "다시 연결" that the page labels "로그인" (or "다시 로그인"), and they
// ask to send again "in this conversation" also where no conversation is open. `where` is
// "card" beside the agent's own sign-in button, "elsewhere" away from it (the list, the
// create dialog), or "conversation" in a conversation's messages.
import * as T from "./texts.js";

export function signInWords(text, where) {
  if (typeof text !== "string" || !text) return "";
  let out = text;
  for (const p of T.SIGN_IN_PHRASES) {
    const instead = p[where];
    if (instead !== undefined) out = out.split(p.said).join(instead);
  }
  return out;
}
