// An answer's Markdown as page elements. markdown-it parses the text (raw HTML off, so
// markup in an answer is text) and its token stream is built into elements here one by one:
// no HTML text is ever inserted, only the elements and attributes listed below are made,
// and links lead only to http, https and mailto addresses. A code block in a language the
// highlighter knows is built from the highlighter's tokens the same way: text nodes in spans
// whose classes name the token kinds.
import markdownit from "./vendor/markdown-it.js";
import Prism from "./vendor/prism.js";
import { h, syncChildren } from "./dom.js";
import * as T from "./texts.js";

const md = markdownit({ html: false, linkify: true, typographer: false });

// The block and inline elements a token may open.
const TAGS = new Set([
  "p", "h1", "h2", "h3", "h4", "h5", "h6", "ul", "ol", "li", "blockquote",
  "table", "thead", "tbody", "tr", "th", "td", "em", "strong", "s", "a",
]);
const LINK_SCHEMES = new Set(["http:", "https:", "mailto:"]);

// The address of a link when it is one the page may open, else "".
export function safeHref(href) {
  if (typeof href !== "string") return "";
  let url;
  try {
    url = new URL(href);
  } catch {
    return "";
  }
  return LINK_SCHEMES.has(url.protocol) ? url.href : "";
}

function copyButton(text) {
  const button = h("button", { type: "button", class: "ghost copy-code" }, T.COPY);
  button.addEventListener("click", async () => {
    try {
      await navigator.clipboard.writeText(text);
      button.textContent = T.COPIED;
    } catch {
      button.textContent = T.COPY_FAILED;
    }
  });
  return button;
}

// The grammar the highlighter has for a code block's language (its names and their short
// forms, as "js" or "sh"), or null.
function grammarFor(lang) {
  const name = lang.toLowerCase();
  if (!name || !Object.hasOwn(Prism.languages, name)) return null;
  const grammar = Prism.languages[name];
  return grammar && typeof grammar === "object" ? grammar : null;
}

// A token kind as a class name; a kind of any other shape gets none.
const kindClass = (kind) => (typeof kind === "string" && /^[\w-]+$/.test(kind) ? "tok-" + kind : "");

// The nodes of a token stream: text as text nodes, a token as a span of its kinds around
// the nodes of its content.
function tokenNodes(stream) {
  return (Array.isArray(stream) ? stream : [stream]).map((t) => {
    if (typeof t === "string") return document.createTextNode(t);
    const aliases = Array.isArray(t.alias) ? t.alias : [t.alias];
    const classes = [t.type, ...aliases].map(kindClass).filter(Boolean);
    return h("span", { class: ["tok", ...classes].join(" ") }, tokenNodes(t.content));
  });
}

// The code of a block: highlighted when its language is known, else its plain text.
function codeNodes(text, lang) {
  const grammar = grammarFor(lang);
  return grammar ? tokenNodes(Prism.tokenize(text, grammar)) : [text];
}

function codeBlock(token) {
  const text = token.content.replace(/\n$/, "");
  const lang = token.info ? token.info.trim().split(/\s+/, 1)[0] : "";
  return h(
    "div",
    { class: "code-wrap" },
    h("div", { class: "code-bar" }, h("span", { class: "code-lang" }, lang), copyButton(text)),
    // Focusable and named, so that a long line scrolls from the keyboard too.
    h("pre", { class: "code-block", tabindex: "0", role: "region", "aria-label": T.CODE_BLOCK(lang) }, h("code", {}, codeNodes(text, lang))),
  );
}

function opened(token) {
  if (token.tag === "a") {
    const href = safeHref(token.attrGet("href"));
    // A link the page will not open keeps its text.
    return href ? h("a", { href, target: "_blank", rel: "noopener noreferrer" }) : h("span", {});
  }
  if (!TAGS.has(token.tag)) return h("span", {});
  const el = h(token.tag, {});
  // A list numbered from 1 carries no start; one that begins elsewhere (0 included) keeps it.
  if (token.tag === "ol") {
    const given = token.attrGet("start");
    const start = given === null ? NaN : Number(given);
    if (Number.isInteger(start) && start !== 1) el.setAttribute("start", String(start));
  }
  if (token.tag === "th" || token.tag === "td") {
    const align = /text-align:(left|right|center)/.exec(token.attrGet("style") || "");
    if (align) el.style.textAlign = align[1];
  }
  return el;
}

// Builds a token list into `parent`.
function build(tokens, parent) {
  const stack = [parent];
  const top = () => stack[stack.length - 1];
  for (const token of tokens) {
    // The paragraphs of a tight list are hidden: their text sits in the item itself.
    if (token.hidden && (token.type === "paragraph_open" || token.type === "paragraph_close")) continue;
    if (token.nesting === 1) {
      const el = opened(token);
      if (token.tag === "table") {
        top().appendChild(h("div", { class: "table-wrap" }, el));
      } else top().appendChild(el);
      stack.push(el);
      continue;
    }
    if (token.nesting === -1) {
      if (stack.length > 1) stack.pop();
      continue;
    }
    switch (token.type) {
      case "inline":
        build(token.children || [], top());
        break;
      case "text":
      case "html_inline":
      case "html_block":
        top().appendChild(document.createTextNode(token.content));
        break;
      case "softbreak":
        top().appendChild(document.createTextNode("\n"));
        break;
      case "hardbreak":
        top().appendChild(h("br", {}));
        break;
      case "code_inline":
        top().appendChild(h("code", {}, token.content));
        break;
      case "fence":
      case "code_block":
        top().appendChild(codeBlock(token));
        break;
      case "hr":
        top().appendChild(h("hr", {}));
        break;
      case "image":
        // Pictures are not fetched from an answer's addresses: their description stays.
        top().appendChild(document.createTextNode(token.content));
        break;
      default:
        if (token.content) top().appendChild(document.createTextNode(token.content));
    }
  }
}

function sameAttributes(a, b) {
  if (a.attributes.length !== b.attributes.length) return false;
  for (const { name, value } of b.attributes) if (a.getAttribute(name) !== value) return false;
  return true;
}

// Makes `old` show what `fresh` shows, keeping its elements where `fresh` has the same ones and
// changing only the texts that differ: the paragraph an answer streams into keeps its element
// and its text node, which the browser lays out again without styling anything anew. False,
// with `old` unchanged, when the two differ in their elements' kinds or attributes, or hold a
// button (whose action belongs to the fresh one).
function drawOver(old, fresh) {
  if (old.nodeType === Node.TEXT_NODE && fresh.nodeType === Node.TEXT_NODE) {
    if (old.data !== fresh.data) old.data = fresh.data;
    return true;
  }
  if (old.nodeType !== Node.ELEMENT_NODE || fresh.nodeType !== Node.ELEMENT_NODE) return false;
  if (old.tagName !== fresh.tagName || fresh.tagName === "BUTTON" || fresh.querySelector("button") || !sameAttributes(old, fresh)) return false;
  const was = [...old.childNodes];
  const next = [...fresh.childNodes].map((node, i) => (was[i] && (was[i].isEqualNode(node) || drawOver(was[i], node)) ? was[i] : node));
  syncChildren(old, next);
  return true;
}

// How far each drawn text's blocks are settled: `text` is what was drawn, `from` where its
// unsettled tail begins and `kept` how many elements of the container came before it.
const drawn = new WeakMap();

// The top-level blocks that text added after them cannot change once a blank line follows
// them. A list can still take more items or become loose, and indented code can go on after
// a blank line, so they and whatever follows them stay unsettled.
const SETTLED = new Set(["paragraph_open", "heading_open", "hr", "table_open", "fence", "blockquote_open"]);
// A reference definition changes links anywhere in the text; one may also arrive later.
const REFERENCE = /^ {0,3}\[[^\]\n]+\]:/m;
// Line ends that the parser counts differently from this text's own.
const OTHER_ENDS = /[\r\0]/;

// Draws `text` into `box`. With what was drawn before (`was`), only the part of the text from
// the first block that can still change is parsed and built again; of that part, the
// elements equal to the ones already there stay.
function draw(box, text, was) {
  const settles = !REFERENCE.test(text) && !OTHER_ENDS.test(text);
  const whole = !was || !settles;
  const from = whole ? 0 : was.from;
  const kept = whole ? 0 : was.kept;
  const tail = text.slice(from);
  const tokens = md.parse(tail, {});
  const fresh = document.createElement("div");
  build(tokens, fresh);
  const old = [...box.childNodes].slice(kept);
  const next = [...fresh.childNodes].map((node, i) => (old[i] && (old[i].isEqualNode(node) || drawOver(old[i], node)) ? old[i] : node));
  const keep = new Set(next);
  for (const node of old) if (!keep.has(node)) node.remove();
  let at = kept < box.childNodes.length ? box.childNodes[kept] : null;
  for (const node of next) {
    if (node === at) at = at.nextSibling;
    else box.insertBefore(node, at);
  }
  // The new settled part: the blocks before the last one that begins after a blank line
  // with only settled blocks before it. Each top-level block is one element.
  const blocks = tokens.filter((t) => t.level === 0 && t.nesting !== -1 && Array.isArray(t.map));
  let settledLine = 0;
  let settledCount = 0;
  if (settles && blocks.length === next.length) {
    for (let i = 1; i < blocks.length - 1; i++) {
      if (!SETTLED.has(blocks[i - 1].type)) break;
      if (blocks[i - 1].map[1] < blocks[i].map[0]) {
        settledLine = blocks[i].map[0];
        settledCount = i;
      }
    }
  }
  let offset = 0;
  for (let line = 0; line < settledLine; line++) {
    const end = tail.indexOf("\n", offset);
    if (end < 0) {
      settledCount = 0;
      break;
    }
    offset = end + 1;
  }
  drawn.set(box, settledCount ? { text, from: from + offset, kept: kept + settledCount } : { text, from, kept });
}

// The elements of an answer's text, inside one container.
export function markdownElement(text) {
  const box = h("div", { class: "markdown" });
  draw(box, text, null);
  return box;
}

// Draws a text that grew at its end into the container markdownElement made for its earlier
// text, building only its unsettled end again. False, with nothing changed, when the
// container holds no earlier form of the text.
export function growMarkdown(box, text) {
  const was = drawn.get(box);
  if (!was || typeof text !== "string" || !text.startsWith(was.text)) return false;
  draw(box, text, was);
  return true;
}
