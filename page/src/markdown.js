// An answer's Markdown as page elements. markdown-it parses the text (raw HTML off, so
// markup in an answer is text) and its token stream is built into elements here one by one:
// no HTML text is ever inserted, only the elements and attributes listed below are made,
// and links lead only to http, https and mailto addresses. A code block in a language the
// highlighter knows is built from the highlighter's tokens the same way: text nodes in spans
// whose classes name the token kinds.
import markdownit from "./vendor/markdown-it.js";
import Prism from "./vendor/prism.js";
import { h } from "./dom.js";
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

// The elements of an answer's text, inside one container.
export function markdownElement(text) {
  const box = h("div", { class: "markdown" });
  build(md.parse(text, {}), box);
  return box;
}
