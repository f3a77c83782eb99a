// Values this browser keeps across reloads (drafts, decisions on cards), in localStorage as
// JSON under "brevant.<name>". A browser that refuses storage keeps them for the page's life.
const memory = new Map();

export function stored(name, fallback) {
  const key = "brevant." + name;
  return {
    get() {
      let text = memory.get(key);
      try {
        text = localStorage.getItem(key) ?? text;
      } catch {
        /* storage refused: the copy in memory */
      }
      if (text === undefined || text === null) return structuredClone(fallback);
      try {
        return JSON.parse(text);
      } catch {
        return structuredClone(fallback);
      }
    },
    set(value) {
      const empty = value === "" || (Array.isArray(value) && !value.length);
      const text = JSON.stringify(value);
      if (empty) memory.delete(key);
      else memory.set(key, text);
      try {
        if (empty) localStorage.removeItem(key);
        else localStorage.setItem(key, text);
      } catch {
        /* storage refused or full: the copy in memory */
      }
    },
  };
}
